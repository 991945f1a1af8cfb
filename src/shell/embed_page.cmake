# Turns a folder into a C++ source that fills the embedded page's AssetTree.
#   cmake -DSRC_DIR=<folder> -DOUT=<file.cpp> -P embed_page.cmake
file(GLOB_RECURSE files RELATIVE ${SRC_DIR} ${SRC_DIR}/*)
list(SORT files)
set(body "")
set(adds "")
set(i 0)
foreach(f IN LISTS files)
  file(READ ${SRC_DIR}/${f} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${hex}")
  string(APPEND body "const char kFile${i}[] = {${chars} 0};\n")
  string(APPEND adds "    t.Add(\"${f}\", std::string_view(kFile${i}, ${size}));\n")
  math(EXPR i "${i} + 1")
endforeach()
set(text "// Generated from frontend/dist at build time; do not edit.
#include \"shell/assets.h\"

namespace pelto::shell {
namespace {
${body}}  // namespace

const AssetTree& EmbeddedPage() {
  static const AssetTree tree = [] {
    AssetTree t;
${adds}    return t;
  }();
  return tree;
}

}  // namespace pelto::shell
")
# Rewrite only on change so that a rebuild does not recompile for nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
