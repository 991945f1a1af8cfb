#!/usr/bin/python3
# Writes the real documents the office export tests read: made with Debian's python3-docx
# and python3-openpyxl (run with /usr/bin/python3), checked in so the tests need neither.
import datetime
import os
import struct
import zlib

import docx
import openpyxl
from docx.shared import Inches


def png(width, height, rgb):
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


with open("red.png", "wb") as f:
    f.write(png(4, 4, (255, 0, 0)))

d = docx.Document()
d.add_heading("Quarterly report", level=1)
p = d.add_paragraph("Sales grew ")
p.add_run("strongly").bold = True
p.add_run(" this quarter.")
d.add_heading("Details", level=2)
d.add_paragraph("   ")
table = d.add_table(rows=2, cols=2)
table.cell(0, 0).text = "Region"
table.cell(0, 1).text = "Total"
table.cell(1, 0).text = "North"
table.cell(1, 1).text = "42"
d.add_picture("red.png", width=Inches(0.5))
d.add_paragraph("The end.")
d.save("report.docx")

wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Sales"
ws.append(["Item", "Share", "Date", "Done"])
ws.append(["Apples", 0.25, datetime.date(2024, 2, 29), True])
ws.append(["Pears", 0.125, datetime.date(1999, 12, 31), False])
for row in ws.iter_rows(min_row=2, min_col=2, max_col=2):
    for cell in row:
        cell.number_format = "0.0%"
for row in ws.iter_rows(min_row=2, min_col=3, max_col=3):
    for cell in row:
        cell.number_format = "yyyy-mm-dd"
notes = wb.create_sheet("Notes")
notes["A1"] = "Total"
notes["B1"] = 1234567.891
notes["B1"].number_format = "#,##0.00"
wb.create_sheet("Empty")
wb.save("sales.xlsx")
os.remove("red.png")
