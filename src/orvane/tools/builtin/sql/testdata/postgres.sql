-- The PostgreSQL fixture of the SQL tool tests. The password holds blanks, both quotes
-- and a connection keyword, so that any splicing of it would show.
CREATE ROLE pelto LOGIN PASSWORD 'p a''ss "w sslmode=disable';
-- Allowed to write server files, as a privileged attach would be, so the read-only
-- checks are seen to stop what the server would let through.
GRANT pg_write_server_files TO pelto;
CREATE DATABASE pelto_test OWNER pelto;
CREATE DATABASE pelto_scratch OWNER pelto;
\c pelto_test
GRANT EXECUTE ON FUNCTION lo_export(oid, text) TO pelto;
SET ROLE pelto;

CREATE TABLE users (
  id serial PRIMARY KEY,
  name text NOT NULL,
  email text DEFAULT 'nobody@example.com',
  credit_limit numeric(10, 2)
);
INSERT INTO users (name, email, credit_limit) VALUES
  ('Ada', 'ada@example.com', 1000.50),
  ('Bob <b> & "co"', NULL, NULL);
CREATE VIEW user_names AS SELECT name FROM users;

CREATE TABLE events (id int PRIMARY KEY);
INSERT INTO events SELECT generate_series(1, 150);

CREATE SEQUENCE ticket_seq;

-- A large object a query could export to a server file.
SELECT lo_from_bytea(4242, 'exported');

-- One column per value type.
CREATE TABLE kinds (
  i2 smallint, i4 int, i8 bigint, f4 real, f8 double precision, num numeric, ok boolean,
  d date, ts timestamp, tstz timestamptz, j json, jb jsonb, ints int[], texts text[],
  raw bytea, u uuid, t text
);
INSERT INTO kinds VALUES (
  -2, 2147483647, 9223372036854775807, 1.5, 0.1, 12345678901234567890.123456789, true,
  '2024-02-29', '2024-02-29 13:14:15.5', '2024-02-29 13:14:15+00', '{"b":[1,2]}', '{"a":null}',
  '{1,NULL,3}', '{"a b","c\"d",NULL}', '\x41ff42', '6f1d3c3e-0b8a-4d3a-9a39-4c6b2f4b2f71', 'line' || chr(8232)
);

CREATE SCHEMA empty_schema;
CREATE SCHEMA sales;
CREATE TABLE sales.deals (id int, amount int DEFAULT 7);
