/*
 * Carries out one revalidation request: it finds the filter, reads its domain entries from the
 * firewall, matches the flagged ones again and writes the new UUID lists back. revalidateDomains
 * takes the active trie and the filter info, then hands both to revalidate, which does the
 * firewall calls in a fixed order. RevalHandles is the state they share: revalidate marks what it
 * holds, and revalidateDomains calls cleanUp when the run fails or throws.
 */
#include "datapath/domain_revalidation.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/uuid.h"
#include "config/config_cache.h"
#include "datapath/fw_wrappers.h"
#include "logging/logger.h"

namespace quendel {

namespace {

// One run's firewall handles; each is held from its successful creation until a release of it
// succeeds, so nothing is released twice and a failed release is tried once more.
struct RevalHandles {
  // A handle value counts only while its held flag is true. `result` is still 0 when a run ends
  // before the get command is executed, and cleanUp then passes that 0 along with getCmd.
  uint64_t getCmd = 0;
  uint64_t result = 0;
  uint64_t modifyCmd = 0;
  bool getHeld = false;
  bool modifyHeld = false;

  // Releases in the reverse order of creation. A flag is cleared only by a successful release, so
  // a handle given back earlier is skipped here.
  void cleanUp() {
    daemonLog(kiv::LVL_INFO, "Cleaning up");
    if (modifyHeld) {
      if (releaseDomainUuidModifyCmd(modifyCmd) != 0) {
        daemonLog(kiv::LVL_ERROR, "failed to clean up domain uuid handle");
      } else {
        modifyHeld = false;
      }
    }
    if (getHeld) {
      if (releaseGetDomainUuidMapCmd(result, getCmd) != 0) {
        daemonLog(kiv::LVL_ERROR, "failed to clean up domain uuid map handle");
      } else {
        getHeld = false;
      }
    }
  }
};

// The run proper; false when it ended on a failure that needs the clean-up.
bool revalidate(const PacketRecord& record, FilterInfo& info, RevalHandles& h,
                const TrieRegexInterface& trie, uint64_t generation) {
  uint32_t entryCount = 0;
  uint32_t bufferSize = 0;
  // The request names a single value, passed on as a pair: revalParam 7 gives 7 and 8.
  const uint32_t rangeEnd = record.revalParam + 1u;
  // Must come first: entryCount bounds the loop below and bufferSize sizes the get handle.
  if (getDomainUuidNumAndSize(&info, 1, record.revalParam, rangeEnd, &entryCount, &bufferSize) !=
      0) {
    daemonLog(kiv::LVL_ERROR, "failed to get domain uuid map number and size");
    return false;
  }
  if (createGetDomainUuidCmd(&info, 3, 1, bufferSize, record.revalParam, rangeEnd, &h.getCmd) !=
      0) {
    daemonLog(kiv::LVL_ERROR, "failed to create domain to uuid map handle");
    return false;
  }
  // Set at once, so that a failure to create the modify handle still releases this one.
  h.getHeld = true;
  if (createDomainUuidModifyCmd(&info, nullptr, 0, &h.modifyCmd) != 0) {
    daemonLog(kiv::LVL_ERROR, "failed to create domain to uuid connection handle");
    return false;
  }
  h.modifyHeld = true;
  if (executeGetDomainUuidCmd(&h.result, h.getCmd) != 0) {
    daemonLog(kiv::LVL_ERROR, "failed to execute get domain uuid map");
    return false;
  }

  UuidSet ids;
  for (uint32_t index = 0; index < entryCount; ++index) {
    char domain[256] = {0};
    uint64_t unused64a = 0, unused64b = 0;
    uint32_t unused32a = 0, unused32b = 0, unused32c = 0, unused32d = 0;
    uint32_t ttl = 0;
    uint8_t revalidateFlag = 0;
    if (getDomainUuidEntry(index, 1, domain, &unused64a, &unused32a, &unused32b, &unused32c,
                           &unused32d, &unused64b, &ttl, &revalidateFlag, h.getCmd) != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to get domain uuid entry");
      return false;
    }
    if (revalidateFlag == 0) continue;
    // A name that fills all 256 bytes is cut to 255, which keeps the later uses of `domain` as a C
    // string in bounds.
    domain[sizeof domain - 1] = '\0';
    const std::string name(domain, strnlen(domain, sizeof domain));
    ids.clear();
    trie.getMatchingUUIDs(name, ids);

    const size_t count = ids.size();
    // Three matches need 48 bytes. With no match 16 bytes are still allocated, and the domain is
    // written back with a count of 0.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[16 * (count > 0 ? count : 1)]);
    if (!buffer) {
      daemonLog(kiv::LVL_ERROR, "could not allocate space for uuids");
      return false;
    }
    size_t i = 0;
    for (const Uuid& id : ids) memcpy(buffer.get() + 16 * i++, id.data(), 16);
    if (addDomainUuidEntry(domain, static_cast<uint32_t>(count), buffer.get(), generation, ttl,
                           h.modifyCmd) != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to add domain to uuid entry");
      return false;
    }
    // Runs once per flagged entry on the same handle, so entries before a failing one have already
    // been executed.
    if (executeDomainUuidModifyCmd(&info, 0, h.modifyCmd) != 0) {
      daemonLog(kiv::LVL_ERROR, "failed to set domain to uuid mapping");
      return false;
    }
  }

  // Reached only when the loop ended without a failure, also when no entry was flagged.
  if (setDnsRevalDone(&info, record.connId) != 0) {
    daemonLog(kiv::LVL_ERROR, "failed to set DNS revalidation to done.");
    return false;
  }
  if (releaseDomainUuidModifyCmd(h.modifyCmd) != 0) {
    daemonLog(kiv::LVL_ERROR, "failed to release domain to uuid handle");
    return false;
  }
  h.modifyHeld = false;
  if (releaseGetDomainUuidMapCmd(h.result, h.getCmd) != 0) {
    daemonLog(kiv::LVL_ERROR, "failed to release domain uuid map handle");
    return false;
  }
  h.getHeld = false;
  return true;
}

}  // namespace

void revalidateDomains(const PacketRecord& record) {
  // This reference keeps the trie alive for the whole run. Taking the generation from the same
  // object keeps the written ids and their generation in step.
  std::shared_ptr<TrieRegexInterface> trie = ConfigCache::GetInstance()->GetActiveTrie();
  const uint64_t generation = trie ? trie->generation : 0;
  daemonLog(kiv::LVL_INFO, "Revalidating domains to generation number %lu",
            static_cast<unsigned long>(generation));
  FilterInfo info;
  if (!buildFilterInfo(record.filterHash, info)) {
    daemonLog(kiv::LVL_ERROR, "failed to find filter with hash (%lu)",
              static_cast<unsigned long>(record.filterHash));
    return;
  }
  // Without a trie there is nothing to match against; no handle exists yet and done is not
  // reported.
  if (!trie) return;
  RevalHandles handles;
  // The clean-up also runs when matching throws, so no handle outlives the run; the exception
  // then goes on to the consumer thread.
  try {
    if (!revalidate(record, info, handles, *trie, generation)) handles.cleanUp();
  } catch (...) {
    if (handles.modifyHeld || handles.getHeld) handles.cleanUp();
    throw;
  }
}

}  // namespace quendel
