/* nrdpi: the DPI engine's C interface.
 *
 * Handles are opaque. A failure is a null handle or a negative code; nrdpi_error_get() then
 * gives the code of the calling thread's last failure and nrdpi_error_get_string() its text.
 *
 * Threads: one engine, one bundle, any number of workers (up to nb_workers of the
 * configuration). A worker and everything obtained through it (results, flows, headers, attribute
 * values) belong to the one thread that uses the worker. Registration and tuning calls, the
 * statistics and the version texts may be called from any thread at any time, also while workers
 * classify. Destroy calls must not race with any other use of the same handle.
 *
 * Lifetime of what a worker hands out: a result, its flag word, path and attribute values
 * stay valid until the next nrdpi_worker_pdu_set(), nrdpi_worker_process() or
 * nrdpi_flow_expire_next() on that worker. The packet's bytes are read in place, not copied:
 * the headers of nrdpi_worker_pdu_ntuple_get_header() point into them, so they are valid while
 * those bytes are and until the next nrdpi_worker_pdu_set(). Raw attribute values (DNS
 * "header_raw", "section_answer_raw") may point into them too: they need those bytes as well.
 * An engine flow (nrdpi_flow_t) stays valid while the worker keeps it in its flow table; read its
 * id before the worker is called again.
 */
#ifndef KIV_ENGINE_NRDPI_H
#define KIV_ENGINE_NRDPI_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nrdpi_engine nrdpi_engine_t;
typedef struct nrdpi_bundle nrdpi_bundle_t;
typedef struct nrdpi_worker nrdpi_worker_t;
typedef struct nrdpi_result nrdpi_result_t;
typedef struct nrdpi_flow nrdpi_flow_t;

/* Most ids a path holds. */
#define NRDPI_PATH_MAX 16

/* A classification path: count ids, the most specific last: [base, L3, L4, L7...]. */
typedef struct nrdpi_path {
  uint32_t count;
  uint32_t ids[NRDPI_PATH_MAX];
} nrdpi_path_t;

/* ---- Codes ---------------------------------------------------------------------------------- */
#define NRDPI_OK 0
#define NRDPI_ERR_INVALID_ARG (-1)  /* null handle or pointer, length out of range */
#define NRDPI_ERR_NO_MEMORY (-2)
#define NRDPI_ERR_CONFIG (-3)       /* configuration text malformed, unknown key or bad value */
#define NRDPI_ERR_UNKNOWN_NAME (-4) /* protocol, attribute or tune name not in the bundle */
#define NRDPI_ERR_STATE (-5)        /* call not valid in this state (e.g. second bundle) */
#define NRDPI_ERR_LIMIT (-6)        /* more workers than nb_workers */
#define NRDPI_ERR_NO_PDU (-7)       /* process without a packet set */
#define NRDPI_ERR_BAD_VALUE (-8)    /* tune value out of range */

/* Arguments 5 and 6 of nrdpi_worker_pdu_set. */
#define NRDPI_PDU_PACKET 1    /* the bytes are one whole packet */
#define NRDPI_LINK_ETHERNET 2 /* starting with an Ethernet header (VLAN tags allowed) */
#define NRDPI_LINK_IP 3       /* starting with an IPv4 or IPv6 header */

/* ---- Result flag bits ----------------------------------------------------------------------- */
#define NRDPI_FLAG_CLASSIFIED 0x0001       /* L7 protocol identified from the payload */
#define NRDPI_FLAG_CONN_CLOSED 0x0002      /* TCP: the connection has ended (both sides' FIN,
                                              or a reset its peer takes); from the packet that
                                              ends it on, which always gets a result */
#define NRDPI_FLAG_CLASSIFIED_GUESS 0x0008 /* identified without payload evidence (port) */
#define NRDPI_FLAG_OFFLOADED 0x0010        /* nothing more to learn: finished or given up */
#define NRDPI_FLAG_APP_DETECTED 0x0200     /* an application id is in the path */
#define NRDPI_FLAG_FLOW_EXPIRED 0x0400     /* result of an engine flow that ended (reuse/expiry) */
#define NRDPI_FLAG_FLOW_CREATED 0x0800     /* the engine flow was created for this packet */
#define NRDPI_FLAG_FINAL 0x8000            /* the path will not change any more */

/* ---- Protocol ids (path entries and attribute protocols) ------------------------------------ */
#define NRDPI_PROTO_BASE 1
#define NRDPI_PROTO_DNS 32
#define NRDPI_PROTO_FTP 45
#define NRDPI_PROTO_HTTP 67
#define NRDPI_PROTO_IPV4 81
#define NRDPI_PROTO_IPV6 82
#define NRDPI_PROTO_SMB 185
#define NRDPI_PROTO_SNMP 190
#define NRDPI_PROTO_SSL 199
#define NRDPI_PROTO_TCP 205
#define NRDPI_PROTO_UDP 216
/* Further applications the bundle detects (nothing to extract from them). */
#define NRDPI_PROTO_NTP 37
#define NRDPI_PROTO_SSH 100
#define NRDPI_PROTO_TFTP 182

/* ---- Attribute ids (numbered per protocol) -------------------------------------------------- */
#define NRDPI_ATTR_DNS_HOST 9                /* "host": CNAME target, decompressed text */
#define NRDPI_ATTR_DNS_HOST_TYPE 14          /* "host_type": u16 host order, type of next record */
#define NRDPI_ATTR_DNS_TTL 17                /* "ttl": u32 host order, TTL of the next record */
#define NRDPI_ATTR_DNS_SECTION_ANSWER_RAW 90 /* "section_answer_raw": one raw answer record */
#define NRDPI_ATTR_DNS_HEADER_RAW 91         /* "header_raw": the 12-byte DNS header */
#define NRDPI_ATTR_DNS_QUERY 581             /* "query": first question's name, text */
#define NRDPI_ATTR_DNS_DNS_QUERY 582         /* "dns_query": first question, raw: name, type, class */
#define NRDPI_ATTR_HTTP_METHOD 555           /* "method": request method, text */
#define NRDPI_ATTR_FTP_METHOD 555            /* "method": command verb */
#define NRDPI_ATTR_SSL_COMMON_NAME 13        /* "common_name" */
#define NRDPI_ATTR_SSL_CIPHER_SUITE_LIST 16  /* "cipher_suite_list" */
#define NRDPI_ATTR_SSL_CIPHER_SUITE_ID 17    /* "cipher_suite_id": u16 little-endian */
#define NRDPI_ATTR_SSL_PROTOCOL_VERSION 26   /* "protocol_version": u16 little-endian */
#define NRDPI_ATTR_SMB_VERSION 608           /* "version": u16 little-endian */
#define NRDPI_ATTR_SNMP_VERSION 608          /* "version": u16 little-endian, BER value */

/* ---- Engine --------------------------------------------------------------------------------- */
/* Creates an engine from "key=value;" text. Keys: nb_workers, nb_flows (flows each worker can
 * hold), fm_flow_table_alloc_mode, injection_mode (only "packet"),
 * tcp_timeout, udp_timeout, closed_timeout (seconds). Null on error. */
nrdpi_engine_t *nrdpi_engine_create(const char *config);
/* Destroys the engine and whatever workers and bundle are left. */
int nrdpi_engine_destroy(nrdpi_engine_t *engine);
/* Forgets what the engine learned across flows. 0 or negative. */
int nrdpi_classification_cache_reset(nrdpi_engine_t *engine);

/* ---- Bundle --------------------------------------------------------------------------------- */
/* The protocol bundle of the engine; path null gives the built-in one (the only one there is;
 * a path is refused with NRDPI_ERR_INVALID_ARG).
 * One bundle per engine at a time. */
nrdpi_bundle_t *nrdpi_bundle_create_from_file(nrdpi_engine_t *engine, const char *path);
int nrdpi_bundle_signature_enable_all(nrdpi_bundle_t *bundle);
/* Workers detect layer-7 protocols once the bundle is enabled and activated. */
int nrdpi_bundle_activate(nrdpi_bundle_t *bundle);
/* General attribute ("classification_method"); accepted, not produced. */
int nrdpi_bundle_gen_attr_register(nrdpi_bundle_t *bundle, const char *attr_name);
/* Results carry only registered attributes. Accepted before and after activation, effective
 * from the next packet; NRDPI_ERR_UNKNOWN_NAME for a name the bundle does not know. */
int nrdpi_bundle_attr_register(nrdpi_bundle_t *bundle, const char *proto_name,
                               const char *attr_name);
/* Tunes a protocol ("http": "max_flat_buffer_len", "max_header_size", "disable_fast_cases").
 * Accepted before and after activation; unknown names refused. */
int nrdpi_bundle_tune_set(nrdpi_bundle_t *bundle, const char *proto_name, const char *tune_name,
                          int value);
int nrdpi_bundle_destroy(nrdpi_bundle_t *bundle);

/* ---- Worker --------------------------------------------------------------------------------- */
nrdpi_worker_t *nrdpi_worker_create(nrdpi_engine_t *engine);
int nrdpi_worker_destroy(nrdpi_worker_t *worker);
/* Sets the next packet: bytes and length (1 to 262144), time of day, NRDPI_PDU_PACKET, a link
 * type (NRDPI_LINK_*) and a flow hash (a hint naming the caller's flow: flows are keyed by
 * their 5-tuple). 0 when accepted; a packet that is not IP, or a later IP fragment, is accepted
 * and gives no result. Neither does a packet of a flow that was done (NRDPI_FLAG_OFFLOADED)
 * before it, when it comes with the hint of the flow's last result and less than a second
 * after it: the packets a caller still had queued behind the finishing one add nothing. Any
 * time of day is taken: the worker's clock never runs backwards (an earlier time counts as the
 * latest one seen). An L2TP data message carrying IP is taken as its inner
 * packet (its layers and flow). */
int nrdpi_worker_pdu_set(nrdpi_worker_t *worker, const void *data, uint32_t length,
                         const struct timeval *now, int pdu_type, int link_type,
                         uint32_t flow_hash);
/* Gives the next result of the packet set: 1 when more results follow, 0 for the last one (or
 * when none is left: *result null), negative on error. */
int nrdpi_worker_process(nrdpi_worker_t *worker, void *reserved, nrdpi_result_t **result);
/* Expires the worker's oldest engine flow when it has been idle past its time-out: 0 and a
 * result (flags NRDPI_FLAG_FLOW_EXPIRED) when it expired one, 1 when none is due, negative on
 * error. Constant time per call. */
int nrdpi_flow_expire_next(nrdpi_worker_t *worker, const struct timeval *now,
                           nrdpi_result_t **result);
/* Layers of the packet set: index 0 base, 1 network (81, 82), 2 transport (205, 216).
 * get_proto gives the layer's protocol id, 0 past the last layer; get_header its raw header. */
int nrdpi_worker_pdu_ntuple_get_proto(nrdpi_worker_t *worker, int layer);
const uint8_t *nrdpi_worker_pdu_ntuple_get_header(nrdpi_worker_t *worker, int layer);
/* Writes the path as text ("base.ip.tcp.http") into buffer (always terminated when size > 0).
 * Gives the text length, or negative. */
int nrdpi_worker_data_path_to_buffer(nrdpi_worker_t *worker, nrdpi_bundle_t *bundle, char *buffer,
                                     size_t size, const nrdpi_path_t *path);

/* ---- Result --------------------------------------------------------------------------------- */
const uint16_t *nrdpi_result_flags_get(nrdpi_result_t *result);
const nrdpi_path_t *nrdpi_result_path_get(nrdpi_result_t *result);
nrdpi_flow_t *nrdpi_result_flow_get(nrdpi_result_t *result);
/* Gives the result's next attribute: 0 while it gave one, 1 when none is left, negative on
 * error. value points at length bytes (not terminated); flags is 0 (reserved). */
int nrdpi_result_attr_getnext(nrdpi_result_t *result, uint32_t *proto_id, int *attr_id,
                              const void **value, int *length, int *flags);

/* ---- Engine flow ---------------------------------------------------------------------------- */
uint64_t nrdpi_flow_id_get(const nrdpi_flow_t *flow);
nrdpi_bundle_t *nrdpi_flow_bundle_get(const nrdpi_flow_t *flow);

/* ---- Statistics (any thread) ---------------------------------------------------------------- */
uint64_t nrdpi_engine_malloc_get_size(nrdpi_engine_t *engine);       /* bytes held now */
uint64_t nrdpi_engine_malloc_get_total_size(nrdpi_engine_t *engine); /* bytes ever allocated */
uint64_t nrdpi_engine_flow_table_allocated_get_count(nrdpi_engine_t *engine); /* flows in use */
/* Pools: 1 flows in use, 2 flows with layer-7 state, 3 closed or finished flows awaiting expiry,
 * 4 results handed out and not yet consumed, 5 workers. 0 for another pool. */
uint32_t nrdpi_engine_pool_get_used(nrdpi_engine_t *engine, int pool);

/* ---- Versions and errors -------------------------------------------------------------------- */
const char *nrdpi_engine_version_get_string(nrdpi_engine_t *engine);
const char *nrdpi_bundle_version_get_string(nrdpi_bundle_t *bundle);
/* The calling thread's last error code (0 when none). */
int nrdpi_error_get(void);
/* Text of a code; never null (bundle may be null). */
const char *nrdpi_error_get_string(nrdpi_bundle_t *bundle, int code);

#ifdef __cplusplus
}
#endif

#endif /* KIV_ENGINE_NRDPI_H */
