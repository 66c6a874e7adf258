// The keltor generator's batch hop: every stream bit-identical to its own hops.
#include <gtest/gtest.h>

#include "keltor_test_model.h"
#include "../generator_batch_test.h"

namespace valtrea::testing {
namespace {

TEST(Batch, KeltorStreamsEqualSeparateHops) { expect_generator_batches_match(21); }

}  // namespace
}  // namespace valtrea::testing
