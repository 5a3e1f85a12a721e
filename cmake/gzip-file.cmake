# cmake -DINPUT=<file> -DOUTPUT=<file.gz> -DGZIP=<gzip> -P gzip-file.cmake
#
# Compresses INPUT into OUTPUT the way Debian wants manual pages: best
# compression, and no file name or time stamp in the header, so the same
# page always gives the same bytes.
execute_process(
  COMMAND ${GZIP} -9 -n -c
  INPUT_FILE ${INPUT}
  OUTPUT_FILE ${OUTPUT}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip ${INPUT}: ${status}")
endif()
