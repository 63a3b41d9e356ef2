/*
 * Fills a table with the addresses of the engine functions and defines the one global instance, so
 * a call written as nrdpi.member(...) goes through a pointer that can be swapped at run time. Each
 * call of realNrdpiApi() builds a fresh table by value, so changing a member of the global leaves
 * later results untouched, and assigning a new result to the global restores the engine's own
 * functions.
 */
#include "classify/nrdpi_api.h"

namespace quendel {

// The local table starts with indeterminate pointers, so a member added to NrdpiApi needs its own
// assignment here before anything calls it.
NrdpiApi realNrdpiApi() {
  NrdpiApi api;
  api.engine_create = &::nrdpi_engine_create;
  api.engine_destroy = &::nrdpi_engine_destroy;
  api.classification_cache_reset = &::nrdpi_classification_cache_reset;
  api.bundle_create_from_file = &::nrdpi_bundle_create_from_file;
  api.bundle_signature_enable_all = &::nrdpi_bundle_signature_enable_all;
  api.bundle_activate = &::nrdpi_bundle_activate;
  api.bundle_gen_attr_register = &::nrdpi_bundle_gen_attr_register;
  api.bundle_attr_register = &::nrdpi_bundle_attr_register;
  api.bundle_tune_set = &::nrdpi_bundle_tune_set;
  api.bundle_destroy = &::nrdpi_bundle_destroy;
  api.worker_create = &::nrdpi_worker_create;
  api.worker_destroy = &::nrdpi_worker_destroy;
  api.worker_pdu_set = &::nrdpi_worker_pdu_set;
  api.worker_process = &::nrdpi_worker_process;
  api.flow_expire_next = &::nrdpi_flow_expire_next;
  api.worker_pdu_ntuple_get_proto = &::nrdpi_worker_pdu_ntuple_get_proto;
  api.worker_pdu_ntuple_get_header = &::nrdpi_worker_pdu_ntuple_get_header;
  api.worker_data_path_to_buffer = &::nrdpi_worker_data_path_to_buffer;
  api.result_flags_get = &::nrdpi_result_flags_get;
  api.result_path_get = &::nrdpi_result_path_get;
  api.result_flow_get = &::nrdpi_result_flow_get;
  api.result_attr_getnext = &::nrdpi_result_attr_getnext;
  api.flow_id_get = &::nrdpi_flow_id_get;
  api.flow_bundle_get = &::nrdpi_flow_bundle_get;
  api.engine_malloc_get_size = &::nrdpi_engine_malloc_get_size;
  api.engine_malloc_get_total_size = &::nrdpi_engine_malloc_get_total_size;
  api.engine_flow_table_allocated_get_count = &::nrdpi_engine_flow_table_allocated_get_count;
  api.engine_pool_get_used = &::nrdpi_engine_pool_get_used;
  api.engine_version_get_string = &::nrdpi_engine_version_get_string;
  api.bundle_version_get_string = &::nrdpi_bundle_version_get_string;
  api.error_get = &::nrdpi_error_get;
  api.error_get_string = &::nrdpi_error_get_string;
  return api;
}

// Static initialisers in other source files must not rely on this table, because the
// initialisation order between files is not fixed.
NrdpiApi nrdpi = realNrdpiApi();

}  // namespace quendel
