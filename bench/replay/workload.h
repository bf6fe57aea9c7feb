#pragma once

// The chat history that the replay benchmark imports: per cluster, a fixed number of single-chat
// and group-chat messages. The import run writes it into cluster stores and replays them; the
// direct run turns the same messages straight into the documents the import would store.

#include <cstdint>
#include <string>
#include <vector>

#include "morvela/mongo/documents.h"
#include "platform/error/error.h"
#include "tests/samples/samples.h"

namespace bench::replay {

struct Shape {
  int clusters = 1;        // clusters 1..clusters
  int perCluster = 1000;   // entries in each cluster's store
  int groupEvery = 2;      // every groupEvery-th entry is a group message; 0 for none
  int contentBytes = 100;  // message text length
};

struct Message {
  bool group = false;
  std::string from, to;  // raw address bytes; `to` is the group's for a group message
  std::string curPuk;    // the sender's key
  std::string content;
  int64_t msgType = 0;
  int64_t timeMs = 0;
};

// Every cluster's messages, in store order; index 0 is cluster 1. Both parties of a single chat
// belong to the cluster that holds it, so exactly that cluster replays it.
using History = std::vector<std::vector<Message>>;
History MakeHistory(const Shape& shape);

// The cluster stores' records (one log entry per message).
tests::samples::Root ToRoot(const History& history);

// The document the import stores for one message, with its conversation key; MsgID is left for
// the id allocation.
struct Doc {
  std::string key;
  bool group = false;
  morvela::mongo::SingleMsg single;
  morvela::mongo::GroupMsg groupMsg;
};
platform::error::Result<Doc> ToDoc(const Message& m);

}  // namespace bench::replay
