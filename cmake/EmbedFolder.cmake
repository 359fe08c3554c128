# cmake -DEMBED=tool -DDIR=folder -DOUT=file.cpp -DFUNCTION=name -DKEY=hex -P EmbedFolder.cmake
# Embeds every file of a generated folder (whose names are only known once it is made).
file(GLOB_RECURSE _files LIST_DIRECTORIES false "${DIR}/*")
list(SORT _files)
if(NOT _files)
  message(FATAL_ERROR "EmbedFolder: ${DIR} holds no files")
endif()
execute_process(COMMAND "${EMBED}" --output "${OUT}" --function "${FUNCTION}" --key "${KEY}" --block-size 0
                        --base "${DIR}" ${_files}
                RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "EmbedFolder: embedding ${DIR} failed (${_result})")
endif()
