/*
 * Applies queued configuration entries to the process-wide ConfigCache on whichever thread runs
 * the dispatcher loop. Each popped entry is walked item by item: profile and LCP_L7 items change
 * the cache and mark it dirty, barriers raise a running maximum, and a security feature toggle
 * changes only the IDS flags. After the walk a dirty cache is compiled once, then committed, so
 * one entry costs one compile however many profiles it carries. Whether the last compile failed is
 * remembered across entries and decides if a later barrier counts as realised.
 */
#include "config/cfg_dispatcher.h"

#include <cstdlib>
#include <exception>

#include "common/uuid.h"
#include "config/config_cache.h"
#include "logging/logger.h"
#include "platform/harrowdb/harrowdb.pb.h"
#include "platform/oxilfw/oxilfw.h"

namespace pb = velorn::kiv::harrowdb;

extern "C" {
// C linkage and default visibility keep this symbol findable under its plain name from outside the
// library, even in a build that hides symbols by default. It mirrors idsEnabled, so both must
// change together.
__attribute__((visibility("default"))) bool _lumoIdsEnabled = false;
}

namespace quendel {

namespace {

constexpr uint32_t kIdsFeatureId = 4;
constexpr uint16_t kFqdnKeyId = 7;
constexpr uint32_t kCompileFailedStatus = 4000;

// Id of the layer-7 attribute of one FQDN value: its number little-endian in bytes 8 to 11.
Uuid fqdnAttributeId(uint32_t number) {
  // The other twelve bytes stay zero, so ids differ only by number. For 0x01020304, bytes 8 to 11
  // are 04 03 02 01 and the text form is 00000000-0000-0000-0403-020100000000.
  Uuid id{};
  for (int i = 0; i < 4; ++i) id[8 + i] = static_cast<unsigned char>(number >> (8 * i));
  return id;
}

// The two halves of a profile id, as the id message carries them.
void idHalves(const Uuid& id, unsigned long& left, unsigned long& right) {
  // Each half is read little-endian: an id whose byte 0 is 1 and byte 9 is 2, all else zero, gives
  // left 1 and right 2 << 8 = 512. The result fits unsigned long only where that type has 64 bits.
  uint64_t halves[2] = {0, 0};
  for (int h = 0; h < 2; ++h)
    for (int i = 0; i < 8; ++i) halves[h] |= static_cast<uint64_t>(id[h * 8 + i]) << (8 * i);
  left = halves[0];
  right = halves[1];
}

void logProfileDeleted(const Uuid& id, unsigned long left, unsigned long right) {
  daemonLog(kiv::LVL_DEBUG, "deleting context profile %s (%lu : %lu)", UuidToString(id).c_str(),
            left, right);
}

}  // namespace

// Starts nothing; the loop begins with run(). `q` must not be null, as it is used unchecked, while
// a null `c` merely skips the generation query.
CfgMsgDispatcher::CfgMsgDispatcher(std::shared_ptr<ConfigQueue> q,
                                   std::shared_ptr<HarrowdbClient> c)
    : queue(std::move(q)), client(std::move(c)) {
  daemonLog(kiv::LVL_INFO, "config dispatcher");
}

void CfgMsgDispatcher::run() { dispatchLoop(); }

// Runs until an entry other than APPLY arrives; an unknown command is logged and ends the loop
// just as EXIT does. A failed update does not end it.
void CfgMsgDispatcher::dispatchLoop() {
  // An exception not handled further down ends the whole process with status 1, not just this
  // loop.
  try {
    daemonLog(kiv::LVL_INFO, "starting config dispatcher");
    _lumoIdsEnabled = false;
    for (;;) {
      // The loop owns what it pops: the entry is freed at the end of each round, on `continue` and
      // on a throw alike.
      std::unique_ptr<ConfigQueueEntry> entry(queue->pop());
      if (!entry) continue;
      if (entry->command == ConfigQueueEntry::APPLY) {
        daemonLog(kiv::LVL_DEBUG, "update config");
        if (processConfigUpdate(*entry))
          daemonLog(kiv::LVL_DEBUG, "process config update : success");
        else
          daemonLog(kiv::LVL_INFO, "process config update : failed");
        continue;
      }
      if (entry->command != ConfigQueueEntry::EXIT)
        daemonLog(kiv::LVL_ERROR, "unknown config command");
      entry.reset();
      daemonLog(kiv::LVL_INFO, "exiting config dispatcher");
      return;
    }
  } catch (const std::exception& e) {
    daemonLog(kiv::LVL_ERROR, "config dispatcher failed : %s", e.what());
    std::exit(1);
  }
}

// Returns false only when the compile fails. Items that cannot be parsed are logged by their
// handlers and do not change the result.
bool CfgMsgDispatcher::processConfigUpdate(ConfigQueueEntry& entry) {
  if (entry.initialSync && client) client->queryLcpL7Generation();

  // A complete initial sync carries every profile the database holds: one it does not name was
  // removed while the channel was down. No other entry removes a profile it does not name.
  UuidSet named;
  bool walkedAll = true;
  uint64_t maxBarrier = 0;
  for (const ConfigItem& item : entry.items) {
    const bool inSync = entry.initialSync;
    bool goOn = true;
    switch (item.type) {
      case OBJECT_TYPE_BARRIER:
        goOn = applyBarrier(item, maxBarrier);
        break;
      case OBJECT_TYPE_CONTEXT_PROFILE:
        applyContextProfile(item, inSync ? &named : nullptr);
        break;
      case OBJECT_TYPE_SECURITY_FEATURE_TOGGLE:
        applySecurityFeatureToggle(item);
        break;
      case OBJECT_TYPE_LCP_L7:
        applyLcpL7(item);
        break;
      default:
        break;
    }
    // Only an unparsable barrier stops the walk. Given barrier 5, profile A, a broken barrier and
    // profile B, A stays applied and is compiled below, B is never looked at, and 5 remains the
    // maximum.
    if (!goOn) {
      walkedAll = false;
      break;
    }
  }
  if (entry.initialSync) {
    if (walkedAll)
      removeProfilesMissingFrom(named);
    else
      daemonLog(kiv::LVL_WARNING, "initial sync not applied in full; stored profiles are kept");
  }

  ConfigCache* cache = ConfigCache::GetInstance();
  bool realised;
  bool newError = runtimeStatusError;
  // With nothing changed there is nothing to compile, so the previous outcome stands: a barrier is
  // realised unless an error is still recorded.
  if (!cache->dirty) {
    daemonLog(kiv::LVL_DEBUG, "no config change");
    realised = !runtimeStatusError;
  } else {
    daemonLog(kiv::LVL_DEBUG, "config cache is dirty, compile new config");
    // A failure returns before Commit and ClearDirty, so this method leaves the dirty mark set and
    // the barrier unrealised. The next entry then compiles again even if it changes nothing
    // itself.
    if (!cache->Compile()) {
      daemonLog(kiv::LVL_ERROR, "failed to compile config");
      updateRuntimeStatus(kCompileFailedStatus, "failed to compile context profile config");
      runtimeStatusError = true;
      return false;
    }
    cache->Commit();
    daemonLog(kiv::LVL_INFO, "successfully commited config");
    cache->ClearDirty();
    realised = true;
    newError = false;
  }
  // Zero means that no barrier was seen, since the maximum starts there and only a greater number
  // replaces it.
  if (maxBarrier != 0 && realised) {
    daemonLog(kiv::LVL_DEBUG, "Realized lumo config of barrier %lu",
              static_cast<unsigned long>(maxBarrier));
    if (runtimeStatusError) {
      daemonLog(kiv::LVL_INFO, "Cleared lumo runtime status");
      updateRuntimeStatus(0, "");
    }
  }
  runtimeStatusError = newError;
  return true;
}

bool CfgMsgDispatcher::applyBarrier(const ConfigItem& item, uint64_t& maxBarrier) {
  pb::BarrierMsg msg;
  if (!msg.ParseFromString(item.body)) {
    daemonLog(kiv::LVL_ERROR, "Unable to parse the harrowdb barrier");
    return false;
  }
  // Barriers may come in any order within an entry: 7 followed by 5 leaves 7.
  if (msg.barrier() > maxBarrier) {
    maxBarrier = msg.barrier();
    daemonLog(kiv::LVL_DEBUG, "Updating harrowdb barrier: %s", msg.ShortDebugString().c_str());
  }
  return true;
}

// The profile is stored under the id in the body. The key serves for the log lines, and stands in
// for that id only when the body cannot be parsed. `named` is null outside an initial sync.
void CfgMsgDispatcher::applyContextProfile(const ConfigItem& item, UuidSet* named) {
  pb::UuidMsg key;
  if (!key.ParseFromString(item.key)) {
    daemonLog(kiv::LVL_ERROR, "Unable to parse the harrowdb context profile key; item skipped");
    return;
  }
  const bool nameIt = named && item.op == ConfigItem::SET;
  const unsigned long left = key.left(), right = key.right();
  daemonLog(kiv::LVL_DEBUG, "parsing context profile msg %lu : %lu", left, right);
  pb::ContextProfileMsg msg;
  if (!msg.ParseFromString(item.body)) {
    daemonLog(kiv::LVL_ERROR,
              "Unable to parse the harrowdb context profile (%lu : %lu); item skipped", left,
              right);
    // The database still holds it: what is stored under its id stays.
    if (nameIt) named->insert(UuidFromMsg(key));
    return;
  }
  const Uuid profileId = UuidFromMsg(msg.id());
  const std::string profileText = UuidToString(profileId);
  // Done before the checks below, so a profile that they skip still counts as held by the database
  // and is not removed after the sync.
  if (nameIt) named->insert(profileId);
  for (const auto& attr : msg.attribute()) {
    // One such attribute drops the whole message, FQDN attributes included.
    if (attr.has_key() && attr.key() == "IDS") {
      daemonLog(kiv::LVL_DEBUG, "ignoring IDS context profile %s (%lu : %lu)", profileText.c_str(),
                left, right);
      return;
    }
  }
  ConfigCache* cache = ConfigCache::GetInstance();
  if (item.op == ConfigItem::CLEAR) {
    // When nothing was removed, generation and dirty mark stay as they are, so the clear causes no
    // compile.
    if (cache->RemoveProfile(profileId)) {
      logProfileDeleted(profileId, left, right);
      cache->UpdateGenerationNumber(msg.generation());
      cache->dirty = true;
    }
    return;
  }
  if (item.op != ConfigItem::SET) return;

  std::unique_ptr<ContextProfileEntry> entry(new ContextProfileEntry(profileId));
  for (const auto& attr : msg.attribute()) {
    if (!attr.has_key()) {
      daemonLog(kiv::LVL_WARNING, "ignoring attribute with empty key");
      continue;
    }
    const OxilFirewall::FWAttrKey* keyDesc = OxilFirewall::str2attrkey(attr.key());
    // Unknown keys and keys other than the FQDN one are passed over silently; they do not make the
    // profile invalid.
    if (!keyDesc || keyDesc->keyId != kFqdnKeyId) continue;
    for (const auto& value : attr.value()) {
      // Both parts are needed: the text becomes the attribute's value and the number its id. A
      // value lacking either is dropped alone, and the rest of the profile goes on.
      if (!value.has_text() || !value.has_number()) {
        daemonLog(kiv::LVL_ERROR, "container %s has invalid attribute value for FQDN %s",
                  profileText.c_str(), value.ShortDebugString().c_str());
        continue;
      }
      try {
        OxilFirewall::COxilFWL7Attribute attribute(OxilFirewall::FW_ATTR_KEY_DOMAIN_NAME,
                                                   fqdnAttributeId(value.number()), value.text(),
                                                   OxilFirewall::FW_ATTR_OP_EQUALS);
        entry->AddAttribute(attribute);
      } catch (const OxilFirewall::COxilFWException& e) {
        // Rejects just this value. Any other standard exception travels up to dispatchLoop and
        // ends the process.
        daemonLog(kiv::LVL_ERROR, "%s", e.what());
      }
    }
  }
  daemonLog(kiv::LVL_DEBUG, "successfully created context profile %s(%lu : %lu)",
            profileText.c_str(), left, right);
  // The count is zero when the message has no FQDN value or when each one was skipped above.
  if (entry->AttributeCount() > 0) {
    cache->SetProfile(profileId, entry.release());
    cache->UpdateGenerationNumber(msg.generation());
    cache->dirty = true;
  } else if (cache->RemoveProfile(profileId)) {
    // No FQDN value left: the patterns stored from an earlier version must stop matching.
    logProfileDeleted(profileId, left, right);
    cache->UpdateGenerationNumber(msg.generation());
    cache->dirty = true;
  }
}

// Call only after a complete walk of an initial sync: an id absent from `named` is taken as
// deleted, so a partly filled set would remove profiles that still exist. No message comes with
// these removals, hence the halves are computed from the id and the generation number is left
// alone.
void CfgMsgDispatcher::removeProfilesMissingFrom(const UuidSet& named) {
  ConfigCache* cache = ConfigCache::GetInstance();
  for (const Uuid& id : cache->ProfileIds()) {
    if (named.count(id) || !cache->RemoveProfile(id)) continue;
    unsigned long left, right;
    idHalves(id, left, right);
    logProfileDeleted(id, left, right);
    cache->dirty = true;
  }
}

// The cache is not touched, so a toggle by itself causes no compile. toggleUuid holds the id of
// the last SET, and only a CLEAR with that id counts: after SET A and SET B, CLEAR A is ignored
// and CLEAR B turns IDS off.
void CfgMsgDispatcher::applySecurityFeatureToggle(const ConfigItem& item) {
  pb::SecurityFeatureToggleMsg msg;
  if (!msg.ParseFromString(item.body)) {
    daemonLog(kiv::LVL_ERROR, "Unable to parse the harrowdb security feature toggle; item skipped");
    return;
  }
  daemonLog(kiv::LVL_DEBUG, "Sec feature data - %s ", msg.ShortDebugString().c_str());
  const std::string uuid = UuidToString(UuidFromMsg(msg.id()));
  bool newState = false;
  if (item.op == ConfigItem::CLEAR) {
    if (uuid != toggleUuid) {
      daemonLog(kiv::LVL_WARNING, "Ignore ids status clear for UUID: %s, stored: %s", uuid.c_str(),
                toggleUuid.c_str());
      return;
    }
    daemonLog(kiv::LVL_WARNING, "Clear ids status for UUID: %s", uuid.c_str());
    toggleUuid.clear();
  } else if (item.op == ConfigItem::SET) {
    bool found = false;
    // The first entry with the IDS id and an explicit state wins. If there is none, newState stays
    // false, so such a SET switches IDS off.
    for (const auto& feature : msg.feature()) {
      if (feature.has_feature_id() && feature.has_enabled() &&
          feature.feature_id() == kIdsFeatureId) {
        newState = feature.enabled();
        found = true;
        break;
      }
    }
    if (found)
      daemonLog(kiv::LVL_DEBUG, "Updating status to : %d, stored UUID: %s, prev: %s",
                newState ? 1 : 0, uuid.c_str(), toggleUuid.c_str());
    else
      daemonLog(kiv::LVL_WARNING, "Resetting status to false, stored UUID: %s, prev: %s",
                uuid.c_str(), toggleUuid.c_str());
    toggleUuid = uuid;
  } else {
    return;
  }
  // Compared only after toggleUuid was updated: a SET under a new id takes over the toggle even if
  // the state stays the same.
  if (idsEnabled.load() == newState) {
    daemonLog(kiv::LVL_INFO, "IDS mode remains unchanged with newly parsed SecFeatureToggleMsg");
    return;
  }
  // The byte first: a thread that sees the atomic change also sees the byte.
  _lumoIdsEnabled = newState;
  // The default sequentially consistent store is what publishes the write above; a relaxed one
  // would not give that order.
  idsEnabled.store(newState);
  daemonLog(kiv::LVL_INFO, "Lumo: Ids enable update detected, new config = %s, UUID: %s",
            newState ? "enabled" : "disabled", uuid.c_str());
}

// Only the generation number is used. Marking the cache dirty makes a new generation go through
// compile and commit even when no profile changed.
void CfgMsgDispatcher::applyLcpL7(const ConfigItem& item) {
  pb::LcpL7Msg msg;
  if (!msg.ParseFromString(item.body)) {
    daemonLog(kiv::LVL_ERROR, "Unable to parse the harrowdb LCP_L7 object; item skipped");
    return;
  }
  if (!msg.has_generation()) {
    daemonLog(kiv::LVL_WARNING, "LcpL7Msg has no generation number");
    return;
  }
  daemonLog(kiv::LVL_DEBUG, "lcpL7Msg has generation number %lu",
            static_cast<unsigned long>(msg.generation()));
  ConfigCache* cache = ConfigCache::GetInstance();
  cache->UpdateGenerationNumber(msg.generation());
  cache->dirty = true;
}

void CfgMsgDispatcher::updateRuntimeStatus(uint32_t error, const std::string& meta) {
  daemonLog(kiv::LVL_INFO, "Update runtime status to harrowdb (error, meta info): %d, %s",
            static_cast<int>(error), meta.c_str());
}

// Only queues the request: the loop ends when it pops this entry, and nothing here waits for that.
// Once pushed, the entry belongs to the loop; if the push fails it is freed here and no exit is
// requested.
void CfgMsgDispatcher::stop() {
  auto* entry = new ConfigQueueEntry();
  entry->command = ConfigQueueEntry::EXIT;
  entry->initialSync = false;
  if (!queue->push(entry)) delete entry;
}

}  // namespace quendel
