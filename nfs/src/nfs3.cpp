#include "nfs/src/dispatch.h"

namespace kv::nfs {

asio::awaitable<AcceptStat> nfs3_call(FileSystem&, const Call& call, XdrReader&, XdrWriter&,
                                      std::vector<std::uint8_t>&) {
  if (call.proc == 0) co_return AcceptStat::Success;
  co_return AcceptStat::ProcUnavail;
}

}  // namespace kv::nfs
