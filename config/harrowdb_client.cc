#include "config/harrowdb_client.h"

#include <boost/bind/bind.hpp>
#include <exception>
#include <new>

#include "common/uuid.h"
#include "config/config_cache.h"
#include "logging/logger.h"
#include "platform/kiv/endpoint.h"
#include "platform/kiv/pqutil.h"

namespace pb = velorn::kiv::harrowdb;

namespace quendel {

namespace {

constexpr uint32_t kSelectAllOp = 1;

template <typename OpMsg>
std::string selectBytes() {
  OpMsg op;
  op.mutable_op()->set_op_code(kSelectAllOp);
  return op.SerializeAsString();
}

// Runs one callback body; an exception must not unwind into the platform's loop.
template <typename Fn>
void guarded(const char* name, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    daemonLog(kiv::LVL_ERROR, "harrowdb %s callback failed : %s", name, e.what());
  } catch (...) {
    daemonLog(kiv::LVL_ERROR, "harrowdb %s callback failed", name);
  }
}

// Empties the queue and deletes what it held (Queue::clear would leak the entries).
void drainConfigQueue(ConfigQueue& queue) {
  ConfigQueueEntry* entry = nullptr;
  while (queue.tryPop(entry)) delete entry;
}

}  // namespace

std::string ObjTypeToString(uint32_t type) {
  switch (type) {
    case OBJECT_TYPE_CONTEXT_PROFILE:
      return "CONTEXT_PROFILE";
    case OBJECT_TYPE_BARRIER:
      return "BARRIER";
    case OBJECT_TYPE_SECURITY_FEATURE_TOGGLE:
      return "SECURITY_FEATURE_TOGGLE";
    case OBJECT_TYPE_LCP_L7:
      return "LCP_L7";
    case OBJECT_TYPE_INVALID:
      return "OBJECT_TYPE_INVALID";
    default:
      return "UNKNOWN (ObjTypeToString)";
  }
}

Uuid UuidFromMsg(const pb::UuidMsg& msg) {
  Uuid id{};
  uint64_t halves[2] = {msg.left(), msg.right()};
  for (int h = 0; h < 2; ++h)
    for (int i = 0; i < 8; ++i) id[h * 8 + i] = static_cast<unsigned char>(halves[h] >> (8 * i));
  return id;
}

HarrowdbClient::HarrowdbClient(kiv::AsioKivProvider& provider, std::shared_ptr<ConfigQueue> q)
    : queue(std::move(q)) {
  try {
    PQUtil::Init();
    std::string address = PQUtil::GetPQHostMgmtIPOnPQ();
    endpoint = "tcp://" + address + ":2480";
  } catch (const std::exception& e) {
    daemonLog(kiv::LVL_ERROR, "Capturing exception from PQUtil::Init %s\n", e.what());
  }
  daemonLog(kiv::LVL_DEBUG, "Connecting to harrowdb on host end point %s", endpoint.c_str());
  kiv::net::Endpoint ep(endpoint);
  client.reset(new kiv::harrowdb::HarrowDbClient("lumo", ep, provider, nullptr, true, true, false));
}

// The closed client goes first: its destructor waits for a callback in progress and stops
// further ones, so none can touch pendingItems while it is being destroyed.
HarrowdbClient::~HarrowdbClient() { client.reset(); }

void HarrowdbClient::start() {
  daemonLog(kiv::LVL_DEBUG, "start");
  drainConfigQueue(*queue);
  registerChannelStatusCallback();
  configureMonitors();
  client->StartAsync();
  daemonLog(kiv::LVL_DEBUG, "registered monitor objects");
}

void HarrowdbClient::registerChannelStatusCallback() {
  client->SetChannelStatusCallback(
      boost::bind(&HarrowdbClient::onChannelStatus, this, boost::placeholders::_1));
}

void HarrowdbClient::configureMonitors() {
  client->SetMonitorCallbacks(
      monitorId, boost::bind(&HarrowdbClient::onObjectUpdate, this, boost::placeholders::_1),
      boost::bind(&HarrowdbClient::onTransactionEnd, this), true);
  std::list<pb::MonitorStatementMsg> statements;
  statements.push_back(makeContextProfileMonitor());
  statements.push_back(makeBarrierMonitor());
  statements.push_back(makeSecurityFeatureToggleMonitor());
  statements.push_back(makeLcpL7Monitor());
  monitorStatements = statements;
  if (!client->UpdateMonitors(statements, std::list<pb::MonitorStatementMsg>(), monitorId, true))
    daemonLog(kiv::LVL_ERROR, "failed to configure monitor msg");
}

pb::MonitorStatementMsg HarrowdbClient::makeContextProfileMonitor() {
  pb::MonitorStatementMsg msg;
  msg.mutable_statement()->set_object_type(OBJECT_TYPE_CONTEXT_PROFILE);
  msg.mutable_statement()->mutable_select()->set_op(selectBytes<pb::ContextProfileOpMsg>());
  msg.set_include_existing(true);
  return msg;
}

pb::MonitorStatementMsg HarrowdbClient::makeBarrierMonitor() {
  pb::MonitorStatementMsg msg;
  msg.mutable_statement()->set_object_type(OBJECT_TYPE_BARRIER);
  msg.mutable_statement()->mutable_select()->set_op(selectBytes<pb::BarrierOpMsg>());
  msg.set_include_existing(false);
  return msg;
}

pb::MonitorStatementMsg HarrowdbClient::makeSecurityFeatureToggleMonitor() {
  pb::MonitorStatementMsg msg;
  msg.mutable_statement()->set_object_type(OBJECT_TYPE_SECURITY_FEATURE_TOGGLE);
  msg.set_include_existing(true);
  return msg;
}

pb::MonitorStatementMsg HarrowdbClient::makeLcpL7Monitor() {
  pb::MonitorStatementMsg msg;
  msg.mutable_statement()->set_object_type(OBJECT_TYPE_LCP_L7);
  msg.mutable_statement()->mutable_select()->set_op(selectBytes<pb::RuleOpMsg>());
  return msg;
}

void HarrowdbClient::onChannelStatus(bool up) {
  channelUp = up;
  if (!up) initialSyncDone = false;
  // Whatever is pending now is no part of the initial sync that this connection starts with.
  if (up) itemsBeforeSync = pendingItems.size();
  daemonLog(kiv::LVL_ERROR, "harrowdb channel status turns to %s", up ? "UP" : "DOWN");
}

void HarrowdbClient::onObjectUpdate(const pb::MonitorUpdateMsg& update) {
  guarded("update", [&] {
    const uint32_t type = update.object_type();
    if (type == OBJECT_TYPE_INVALID) {
      daemonLog(kiv::LVL_ERROR, "received INVALID type msg from HarrowDB");
      return;
    }
    const bool empty = !update.has_object_body();
    if (!initialSyncDone) {
      if (empty)
        daemonLog(kiv::LVL_INFO, "received update of object %s (empty value)",
                  ObjTypeToString(type).c_str());
      else
        daemonLog(kiv::LVL_INFO, "received update of object %s", ObjTypeToString(type).c_str());
    } else {
      if (empty)
        daemonLog(kiv::LVL_INFO, "received delta update of object %s (empty value)",
                  ObjTypeToString(type).c_str());
      else
        daemonLog(kiv::LVL_INFO, "received delta update of object %s",
                  ObjTypeToString(type).c_str());
    }
    if (empty) return;
    switch (type) {
      case OBJECT_TYPE_CONTEXT_PROFILE:
        handleContextProfileUpdate(update, pendingItems);
        break;
      case OBJECT_TYPE_BARRIER:
        handleBarrierUpdate(update, pendingItems);
        break;
      case OBJECT_TYPE_SECURITY_FEATURE_TOGGLE:
        handleSecurityFeatureToggleUpdate(update, pendingItems);
        break;
      case OBJECT_TYPE_LCP_L7:
        handleLcpL7Update(update, pendingItems);
        break;
      default:
        break;
    }
  });
}

// A body or operation that does not parse cannot give a key; the update is dropped.
#define PARSE_OR_DROP(msg, bytes, what, type)                                                  \
  do {                                                                                         \
    if (!(msg).ParseFromString(bytes)) {                                                       \
      daemonLog(kiv::LVL_ERROR, "unable to parse the %s of harrowdb %s update; dropped", what, \
                ObjTypeToString(type).c_str());                                                \
      return;                                                                                  \
    }                                                                                          \
  } while (0)

void HarrowdbClient::handleContextProfileUpdate(const pb::MonitorUpdateMsg& update,
                                                std::list<ConfigItem>& items) {
  const uint32_t type = update.object_type();
  pb::ContextProfileMsg body;
  pb::ContextProfileOpMsg op;
  PARSE_OR_DROP(body, update.object_body(), "object body", type);
  PARSE_OR_DROP(op, update.operation(), "operation", type);
  const std::string key = body.id().SerializeAsString();
  const uint32_t code = op.op().op_code();
  daemonLog(kiv::LVL_INFO, "Received QFW ContextProfileMsg msg, ID: %s, op: %d",
            UuidToString(UuidFromMsg(body.id())).c_str(), static_cast<int>(code));
  if (code == kUpdateOpClear) {
    if (update.has_old_object_body()) {
      daemonLog(kiv::LVL_DEBUG, "QFW ContextProfileMsg msg details: (Operation CLEAR): %s",
                body.ShortDebugString().c_str());
      items.emplace_back(type, key, ConfigItem::CLEAR, update.old_object_body());
    } else {
      daemonLog(kiv::LVL_ERROR, "No old_object_body in CLEAR ContextProfileMsg");
    }
  } else if (code == kUpdateOpSet) {
    daemonLog(kiv::LVL_DEBUG, "QFW ContextProfileMsg msg details: (Operation SET): %s",
              body.ShortDebugString().c_str());
    items.emplace_back(type, key, ConfigItem::SET, update.object_body());
  }
}

void HarrowdbClient::handleSecurityFeatureToggleUpdate(const pb::MonitorUpdateMsg& update,
                                                       std::list<ConfigItem>& items) {
  const uint32_t type = update.object_type();
  pb::SecurityFeatureToggleMsg body;
  pb::SecurityFeatureToggleOpMsg op;
  PARSE_OR_DROP(body, update.object_body(), "object body", type);
  PARSE_OR_DROP(op, update.operation(), "operation", type);
  const std::string key = body.id().SerializeAsString();
  const uint32_t code = op.op().op_code();
  daemonLog(kiv::LVL_INFO, "Received Security Feature msg ID: %s, type: %d - %s, op: %d",
            body.ShortDebugString().c_str(), static_cast<int>(type), ObjTypeToString(type).c_str(),
            static_cast<int>(code));
  if (code == kUpdateOpClear) {
    if (update.has_old_object_body()) {
      daemonLog(kiv::LVL_TRACE, "Security Feature msg details: (Operation CLEAR): %s",
                body.ShortDebugString().c_str());
      items.emplace_back(type, key, ConfigItem::CLEAR, update.old_object_body());
    } else {
      daemonLog(kiv::LVL_ERROR, "No old_object_body in CLEAR Security Feature msg");
    }
  } else if (code == kUpdateOpSet) {
    daemonLog(kiv::LVL_TRACE, "Security Feature msg details: (Operation SET): %s",
              body.ShortDebugString().c_str());
    items.emplace_back(type, key, ConfigItem::SET, update.object_body());
  }
}

void HarrowdbClient::handleBarrierUpdate(const pb::MonitorUpdateMsg& update,
                                         std::list<ConfigItem>& items) {
  const uint32_t type = update.object_type();
  pb::BarrierMsg body;
  PARSE_OR_DROP(body, update.object_body(), "object body", type);
  daemonLog(kiv::LVL_DEBUG, "Received BARRIER msg: %s", body.ShortDebugString().c_str());
  items.emplace_back(type, body.id().SerializeAsString(), ConfigItem::SET, update.object_body());
}

void HarrowdbClient::handleLcpL7Update(const pb::MonitorUpdateMsg& update,
                                       std::list<ConfigItem>& items) {
  const uint32_t type = update.object_type();
  pb::LcpL7Msg body;
  PARSE_OR_DROP(body, update.object_body(), "object body", type);
  daemonLog(kiv::LVL_DEBUG, "Received LCP L7 msg: %s", body.ShortDebugString().c_str());
  items.emplace_back(type, body.id().SerializeAsString(), ConfigItem::SET, update.object_body());
}

#undef PARSE_OR_DROP

void HarrowdbClient::onTransactionEnd() {
  guarded("transaction end", [&] {
    const bool initialSync = channelUp && !initialSyncDone;
    if (initialSync) initialSyncDone = true;
    daemonLog(kiv::LVL_DEBUG, "transaction end");
    ConfigQueueEntry* entry = nullptr;
    try {
      entry = new ConfigQueueEntry();
      entry->command = ConfigQueueEntry::APPLY;
      entry->items = pendingItems;
      entry->initialSync = initialSync;
      if (initialSync) entry->syncStart = itemsBeforeSync;
    } catch (const std::bad_alloc&) {
      delete entry;
      return;
    }
    if (!queue->push(entry)) {
      delete entry;
      return;
    }
    pendingItems.clear();
  });
}

void HarrowdbClient::queryLcpL7Generation() {
  std::list<pb::ObjectRequestMsg> requests;
  pb::ObjectRequestMsg request;
  request.set_object_type(OBJECT_TYPE_LCP_L7);
  requests.push_back(request);
  client->GetObjects(requests,
                     boost::bind(&HarrowdbClient::onLcpL7GenerationReply, this,
                                 boost::placeholders::_1, boost::placeholders::_2),
                     0);
}

void HarrowdbClient::onLcpL7GenerationReply(const std::list<pb::TypedObjectMsg>& objects,
                                            const kiv::rpc::Status& status) {
  guarded("generation reply", [&] {
    if (status.code != 0) {
      daemonLog(kiv::LVL_WARNING, "Get Lcp_L7 generation number failed.");
      return;
    }
    if (objects.size() != 1) {
      daemonLog(kiv::LVL_WARNING, "Lcp_L7 generation number msg empty.");
      return;
    }
    pb::LcpL7Msg msg;
    if (!msg.ParseFromString(objects.front().object())) {
      daemonLog(kiv::LVL_ERROR, "unable to parse the harrowdb LCP_L7 object; generation unchanged");
      return;
    }
    if (!msg.has_generation()) return;
    daemonLog(kiv::LVL_DEBUG, "First boot, get Lcp_L7 generation number %lu",
              static_cast<unsigned long>(msg.generation()));
    ConfigCache* cache = ConfigCache::GetInstance();
    cache->UpdateGenerationNumber(msg.generation());
    cache->dirty = true;
  });
}

void HarrowdbClient::stop() {
  daemonLog(kiv::LVL_DEBUG, "stop");
  client->UpdateMonitors(std::list<pb::MonitorStatementMsg>(), monitorStatements, monitorId, true);
  drainConfigQueue(*queue);
  daemonLog(kiv::LVL_DEBUG, "unregistered monitor objects");
}

}  // namespace quendel
