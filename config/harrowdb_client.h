// quendel::HarrowdbClient: the daemon's side of the configuration database. It monitors four
// object types, turns each monitored change into a ConfigItem and queues the items of every
// database transaction as one ConfigQueueEntry for the dispatcher. It only reads.
//
// Threads: constructor, start and stop on the application thread; the callbacks on the
// database I/O thread (the provider's loop), one at a time; queryLcpL7Generation on the
// dispatcher thread. pendingItems, channelUp and initialSyncDone belong to the I/O thread.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/queue.h"
#include "common/uuid.h"
#include "config/config_item.h"
#include "platform/harrowdb/client.h"
#include "platform/harrowdb/harrowdb.pb.h"
#include "platform/harrowdb/ref_counted.h"
#include "platform/harrowdb/rpc_status.h"
#include "platform/kiv/asio_kiv_provider.h"

namespace quendel {

using ConfigQueue = Queue<ConfigQueueEntry*>;

// Object types of the database as monitored here.
enum HarrowdbObjectType : uint32_t {
  OBJECT_TYPE_INVALID = 0,
  OBJECT_TYPE_BARRIER = 110,
  OBJECT_TYPE_CONTEXT_PROFILE = 129,
  OBJECT_TYPE_SECURITY_FEATURE_TOGGLE = 195,
  OBJECT_TYPE_LCP_L7 = 251,
};

// Op codes of a monitor update.
constexpr uint32_t kUpdateOpSet = 7;
constexpr uint32_t kUpdateOpClear = 8;

// "CONTEXT_PROFILE", "BARRIER", "SECURITY_FEATURE_TOGGLE", "LCP_L7", "OBJECT_TYPE_INVALID", or
// "UNKNOWN (ObjTypeToString)".
std::string ObjTypeToString(uint32_t type);

// The 16 bytes of an id message: the first half, then the second, each little-endian.
Uuid UuidFromMsg(const velorn::kiv::harrowdb::UuidMsg& msg);

class HarrowdbClient : public kiv::RefCounted<HarrowdbClient, kiv::IRefCountable> {
 public:
  // Builds the endpoint from the host's management address and the closed client; starts
  // nothing.
  HarrowdbClient(kiv::AsioKivProvider& provider, std::shared_ptr<ConfigQueue> queue);
  ~HarrowdbClient() override;

  // Registers callbacks and the four monitors, then starts the closed client.
  void start();
  // Removes the monitors and clears the queue.
  void stop();
  // Asks for the LCP_L7 object; the reply raises the cache's generation (dispatcher thread).
  void queryLcpL7Generation();

  // Callbacks of the closed client (database I/O thread). None lets an exception out: one
  // thrown while handling is logged and the update or reply is dropped.
  void onChannelStatus(bool up);
  void onObjectUpdate(const velorn::kiv::harrowdb::MonitorUpdateMsg& update);
  void onTransactionEnd();
  void onLcpL7GenerationReply(const std::list<velorn::kiv::harrowdb::TypedObjectMsg>& objects,
                              const kiv::rpc::Status& status);

  static velorn::kiv::harrowdb::MonitorStatementMsg makeContextProfileMonitor();
  static velorn::kiv::harrowdb::MonitorStatementMsg makeBarrierMonitor();
  static velorn::kiv::harrowdb::MonitorStatementMsg makeSecurityFeatureToggleMonitor();
  static velorn::kiv::harrowdb::MonitorStatementMsg makeLcpL7Monitor();

  void registerChannelStatusCallback();
  void configureMonitors();

  // The endpoint text built by the constructor ("tcp://ADDRESS:2480", or empty).
  const std::string& endpointText() const { return endpoint; }

  const uint32_t monitorId = 0;
  bool channelUp = false;
  bool initialSyncDone = false;
  std::shared_ptr<ConfigQueue> queue;
  std::list<velorn::kiv::harrowdb::MonitorStatementMsg> monitorStatements;
  boost::shared_ptr<kiv::harrowdb::HarrowDbClient> client;
  std::list<ConfigItem> pendingItems;

 private:
  std::string endpoint;
};

}  // namespace quendel
