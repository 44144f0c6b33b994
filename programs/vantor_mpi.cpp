// vantor_mpi: the distributed run on Open MPI ranks, bound to a block kernel
// through the kernel policy (prepare, workspace_bytes, multiply).
#include "kernel_sse/sse_tile_kernel.h"
#include "mpi/distributed_run.h"

namespace {

// The 4 x 4 tile kernel as a policy: nothing to choose at start, no scratch.
struct sse_tile_policy {
  static const char* prepare() { return nullptr; }
  static size_t workspace_bytes(int32_t) { return 0; }
  static void multiply(const matrix_block* a, const matrix_block* b,
                       matrix_block* c, void*) {
    sse_tile_kernel(a, b, c);
  }
};

}  // namespace

int main(int argc, char** argv) {
  return distributed_main<sse_tile_policy>(argc, argv);
}
