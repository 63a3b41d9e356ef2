// quendel::DpiQueues: what the flow table is given of the DPI engine, the queues that it feeds
// with the packets to inspect, one per worker. The engine owns them and implements this; the
// workers call back into the flow table itself.
#pragma once

#include <vector>

#include "common/queue.h"
#include "flow/records.h"

namespace quendel {

class DpiQueues {
 public:
  // In worker order; fixed once the owner is built.
  virtual const std::vector<Queue<DpiQueueRecord>*>& dpiQueues() const = 0;

 protected:
  ~DpiQueues() = default;
};

}  // namespace quendel
