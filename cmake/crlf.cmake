# Writes a text file with Windows line ends (CR LF), for the Windows ZIP:
#   cmake -D from=FILE -D to=FILE -P crlf.cmake
# Every line of `from`, whatever its end (LF or CR LF), ends in CR LF in
# `to`; nothing else changes.
if(NOT DEFINED from OR NOT DEFINED to)
  message(FATAL_ERROR "usage: cmake -D from=FILE -D to=FILE -P crlf.cmake")
endif()
file(READ "${from}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${to}" "${text}")
