# Copies the text file FROM to TO with Windows line ends (CRLF), the form
# Notepad and every Windows editor open as lines:
#   cmake -DFROM=in.md -DTO=out.txt -P cmake/crlf.cmake
# Line ends already CRLF stay as they are.
if(NOT DEFINED FROM OR NOT DEFINED TO)
  message(FATAL_ERROR "usage: cmake -DFROM=<text file> -DTO=<copy> -P crlf.cmake")
endif()
file(READ "${FROM}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${TO}" "${text}")
