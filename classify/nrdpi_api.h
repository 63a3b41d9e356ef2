// The engine calls of the classification code go through this table, so that unit tests can
// script the engine's answers; it points at the real engine unless a test changes it.
#pragma once

#include "engine/nrdpi.h"

namespace quendel {

struct NrdpiApi {
  decltype(&::nrdpi_engine_create) engine_create;
  decltype(&::nrdpi_engine_destroy) engine_destroy;
  decltype(&::nrdpi_classification_cache_reset) classification_cache_reset;
  decltype(&::nrdpi_bundle_create_from_file) bundle_create_from_file;
  decltype(&::nrdpi_bundle_signature_enable_all) bundle_signature_enable_all;
  decltype(&::nrdpi_bundle_activate) bundle_activate;
  decltype(&::nrdpi_bundle_gen_attr_register) bundle_gen_attr_register;
  decltype(&::nrdpi_bundle_attr_register) bundle_attr_register;
  decltype(&::nrdpi_bundle_tune_set) bundle_tune_set;
  decltype(&::nrdpi_bundle_destroy) bundle_destroy;
  decltype(&::nrdpi_worker_create) worker_create;
  decltype(&::nrdpi_worker_destroy) worker_destroy;
  decltype(&::nrdpi_worker_pdu_set) worker_pdu_set;
  decltype(&::nrdpi_worker_process) worker_process;
  decltype(&::nrdpi_flow_expire_next) flow_expire_next;
  decltype(&::nrdpi_worker_pdu_ntuple_get_proto) worker_pdu_ntuple_get_proto;
  decltype(&::nrdpi_worker_pdu_ntuple_get_header) worker_pdu_ntuple_get_header;
  decltype(&::nrdpi_worker_data_path_to_buffer) worker_data_path_to_buffer;
  decltype(&::nrdpi_result_flags_get) result_flags_get;
  decltype(&::nrdpi_result_path_get) result_path_get;
  decltype(&::nrdpi_result_flow_get) result_flow_get;
  decltype(&::nrdpi_result_attr_getnext) result_attr_getnext;
  decltype(&::nrdpi_flow_id_get) flow_id_get;
  decltype(&::nrdpi_flow_bundle_get) flow_bundle_get;
  decltype(&::nrdpi_engine_malloc_get_size) engine_malloc_get_size;
  decltype(&::nrdpi_engine_malloc_get_total_size) engine_malloc_get_total_size;
  decltype(&::nrdpi_engine_flow_table_allocated_get_count) engine_flow_table_allocated_get_count;
  decltype(&::nrdpi_engine_pool_get_used) engine_pool_get_used;
  decltype(&::nrdpi_engine_version_get_string) engine_version_get_string;
  decltype(&::nrdpi_bundle_version_get_string) bundle_version_get_string;
  decltype(&::nrdpi_error_get) error_get;
  decltype(&::nrdpi_error_get_string) error_get_string;
};

// The real engine's functions.
NrdpiApi realNrdpiApi();

// The table in use; tests replace members (before any worker starts).
extern NrdpiApi nrdpi;

}  // namespace quendel
