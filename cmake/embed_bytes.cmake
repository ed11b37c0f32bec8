# Helpers shared by the scripts that compile files into the executable.

# Sets <var> to the bytes of <file> as a C++ array initialiser body
# ("0x12,0x34,..." with a line break every 24 bytes), and <size_var> to the
# number of bytes. An empty file gives "0x00" (C++ has no empty arrays) and 0.
function(flyvane_bytes_initializer file var size_var)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    set(bytes "0x00")
  else()
    string(REGEX REPLACE "(................................................)" "\\1\n" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE ",\n?$" "" bytes "${bytes}")
  endif()
  set(${var} "${bytes}" PARENT_SCOPE)
  set(${size_var} "${size}" PARENT_SCOPE)
endfunction()

# Writes <content> to <file> only when it differs, so that an unchanged
# table rebuilds nothing.
function(flyvane_write_if_changed file content)
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${file}" "${content}")
  endif()
endfunction()
