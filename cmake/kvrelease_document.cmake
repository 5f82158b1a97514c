# cmake -DKV_VALUES=... -DKV_SOURCE=IN -DKV_OUTPUT=OUT.gz -P kvrelease_document.cmake
# Fills the release facts and the document's own @KV_...@ values into IN and gzips it into OUT.gz
# without a name or time in the gzip header (gzip -n), so the output depends on its inputs alone.
include(${KV_VALUES})
get_filename_component(kv_plain ${KV_OUTPUT} NAME_WLE)
get_filename_component(kv_dir ${KV_OUTPUT} DIRECTORY)
configure_file(${KV_SOURCE} ${kv_dir}/${kv_plain} @ONLY)
execute_process(COMMAND gzip -9nc ${kv_dir}/${kv_plain} OUTPUT_FILE ${KV_OUTPUT}.part RESULT_VARIABLE kv_status)
if(NOT kv_status EQUAL 0)
  message(FATAL_ERROR "gzip ${kv_dir}/${kv_plain} failed")
endif()
file(RENAME ${KV_OUTPUT}.part ${KV_OUTPUT})
