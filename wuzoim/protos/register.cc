#include "wuzoim/protos/register.h"

#include <mutex>

#include "wuzoim/protos/data.rec.h"
#include "wuzoim/protos/group_info.rec.h"
#include "wuzoim/protos/group_raft.rec.h"
#include "wuzoim/protos/task_info.rec.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace wuzoim::protos {

void RegisterRecords() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterTypesData();
    RegisterFileData();
    RegisterTypesGroupInfo();
    RegisterFileGroupInfo();
    RegisterTypesGroupRaft();
    RegisterFileGroupRaft();
    RegisterTypesTaskInfo();
    RegisterFileTaskInfo();
    RegisterTypesUsermessage();
    RegisterFileUsermessage();
  });
}

}  // namespace wuzoim::protos
