// The phone extractor's parameter file: exact-size rule and where every
// tensor's elements land in the model block.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "phone/phone.h"
#include "phone/phone_model.h"
#include "phone_test_support.h"
#include "../native_temp.h"

namespace valtrea {
namespace {

using phone_test::new_model;

// Checks the parameter reader against a synthetic file in which each half holds a value computed
// from its position. file_tensors() states where each tensor sits in the file, memory_order() says
// which file element belongs at each place in memory, and the tests compare the loaded model with
// file_pattern() of that element. A few positions worked out by hand guard against an error in
// memory_order() itself. The remaining tests cover the return codes for wrong sizes and a missing
// file.
constexpr std::size_t FILE_HALVES = PHONE_PARAMETER_FILE_SIZE / 2;

// A recognisable value for every position of the file. The pattern mixes the
// high bits of the index in so that positions 65,536 apart differ too.
half file_pattern(std::size_t g) {
  // The product binds tighter than the xor, so the index is first mixed with its own high bits and
  // then multiplied by an odd constant. An odd factor loses nothing modulo 65,536, so any 65,536
  // consecutive positions starting at a multiple of that number get distinct values.
  const auto x = static_cast<std::uint32_t>(g);
  return static_cast<half>((x ^ (x >> 16) * 0x6F4Fu) * 0x9E37u);
}

// Writes the pattern for `halves` positions, then `extra_bytes` filler bytes, which allows odd
// file sizes. The caller removes the file. A failed open is reported with EXPECT because ASSERT
// cannot be used in a function that returns a value.
std::string write_file(const std::string& name, std::size_t halves, std::size_t extra_bytes = 0) {
  std::vector<half> data(halves);
  for (std::size_t g = 0; g < halves; ++g) data[g] = file_pattern(g);
  const std::string path = native_temp_path(name);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return path;
  // The empty case has no data, and data() of an empty vector may be null.
  if (!data.empty()) std::fwrite(data.data(), sizeof(half), data.size(), f);
  for (std::size_t i = 0; i < extra_bytes; ++i) std::fputc(0x5A, f);
  std::fclose(f);
  return path;
}

// The tensors as the file lays them out: byte offset, declared shape
// [O][I][K], and how the model block stores them.
enum class Layout { plain, blocked32, tap_major };
// Offsets count bytes, while the tests index halves, hence the divisions by 2 elsewhere. Biases
// and norms use I = K = 1.
struct FileTensor {
  std::string name;
  std::size_t offset;
  int O, I, K;
  Layout layout;
};

// Entries must stay in file order without gaps, as the coverage test adds up their sizes. For
// example, feature_conv1_weight has 64 * 32 * 3 halves, or 12,288 bytes, so starting at 640 it
// ends at 12,928, where the next tensor begins.
std::vector<FileTensor> file_tensors() {
  std::vector<FileTensor> t = {
      {"feature_conv0_weight", 0, 32, 1, 10, Layout::blocked32},
      {"feature_conv1_weight", 640, 64, 32, 3, Layout::blocked32},
      {"feature_conv2_weight", 12928, 128, 64, 3, Layout::blocked32},
      {"feature_conv3_weight", 62080, 256, 128, 3, Layout::blocked32},
      {"feature_conv4_weight", 258688, 256, 256, 3, Layout::blocked32},
      {"feature_conv5_weight", 651904, 256, 256, 2, Layout::blocked32},
      {"feature_proj_weight", 914048, 256, 256, 1, Layout::blocked32},
      {"feature_proj_bias", 1045120, 256, 1, 1, Layout::plain},
  };
  for (std::size_t l = 0; l < 3; ++l) {
    // Each GRU layer takes 789,504 bytes: two weights of 393,216 and two biases of 1,536.
    const std::size_t base = 1045632 + l * 789504;
    const std::string n = "gru" + std::to_string(l);
    t.push_back({n + ".weight_ih", base, 768, 256, 1, Layout::blocked32});
    t.push_back({n + ".bias_ih", base + 393216, 768, 1, 1, Layout::plain});
    t.push_back({n + ".weight_hh", base + 394752, 768, 256, 1, Layout::blocked32});
    t.push_back({n + ".bias_hh", base + 787968, 768, 1, 1, Layout::plain});
  }
  t.push_back({"post_conv_weight", 3414144, 256, 256, 7, Layout::blocked32});
  t.push_back({"post_conv_bias", 4331648, 256, 1, 1, Layout::plain});
  t.push_back({"post_norm_gamma", 4332160, 256, 1, 1, Layout::plain});
  t.push_back({"post_norm_beta", 4332672, 256, 1, 1, Layout::plain});
  for (std::size_t b = 0; b < 8; ++b) {
    const std::size_t base = 4333184 + b * 797696;
    const std::string n = "blocks" + std::to_string(b);
    t.push_back({n + ".dw_weight", base, 256, 1, 17, Layout::tap_major});
    t.push_back({n + ".dw_bias", base + 8704, 256, 1, 1, Layout::plain});
    t.push_back({n + ".pw1_weight", base + 9216, 768, 256, 1, Layout::blocked32});
    t.push_back({n + ".pw1_bias", base + 402432, 768, 1, 1, Layout::plain});
    t.push_back({n + ".pw2_weight", base + 403968, 256, 768, 1, Layout::blocked32});
    t.push_back({n + ".pw2_bias", base + 797184, 256, 1, 1, Layout::plain});
  }
  t.push_back({"final_norm_gamma", 10714752, 256, 1, 1, Layout::plain});
  t.push_back({"final_norm_beta", 10715264, 256, 1, 1, Layout::plain});
  t.push_back({"head_weight", 10715776, 256, 256, 1, Layout::blocked32});
  t.push_back({"head_bias", 10846848, 256, 1, 1, Layout::plain});
  return t;
}

// File element (within the tensor) stored at each in-memory position, in
// memory order: blocked-32 walks tap, block of 32 outputs, input, then the 32
// outputs of the block; tap-major walks tap, then channel.
std::vector<std::size_t> memory_order(const FileTensor& t) {
  // The file keeps K innermost, then I, then O. In the tap-major layout, position 1 therefore
  // holds channel 1 of tap 0, which is file element 17, and position 256 holds channel 0 of tap 1,
  // file element 1.
  std::vector<std::size_t> order;
  const auto file_element = [&](int o, int i, int k) {
    return (static_cast<std::size_t>(o) * t.I + i) * t.K + k;
  };
  if (t.layout == Layout::plain) {
    for (int o = 0; o < t.O; ++o) order.push_back(file_element(o, 0, 0));
  } else if (t.layout == Layout::tap_major) {
    for (int k = 0; k < t.K; ++k)
      for (int c = 0; c < t.O; ++c) order.push_back(file_element(c, 0, k));
  } else {
    // O must be a multiple of 32, or the last outputs would be left out of the order and go
    // unchecked.
    for (int k = 0; k < t.K; ++k)
      for (int block = 0; block < t.O / 32; ++block)
        for (int i = 0; i < t.I; ++i)
          for (int j = 0; j < 32; ++j) order.push_back(file_element(32 * block + j, i, k));
  }
  return order;
}

class PhoneParameterFile : public ::testing::Test {
 protected:
  // The full-size file is written once for the suite and only read by its tests.
  static void SetUpTestSuite() { exact_path_ = new std::string(write_file("phone_exact.bin", FILE_HALVES)); }
  static void TearDownTestSuite() {
    std::remove(exact_path_->c_str());
    delete exact_path_;
  }
  // The file offset is used as the offset inside PhoneModel too. This holds only while the struct
  // keeps its tensors in file order, from byte 0 and without padding.
  static const half* tensor(const PhoneModel& m, std::size_t byte_offset) {
    return reinterpret_cast<const half*>(reinterpret_cast<const unsigned char*>(&m) + byte_offset);
  }
  static std::string* exact_path_;
};
std::string* PhoneParameterFile::exact_path_ = nullptr;

TEST_F(PhoneParameterFile, TensorTableCoversTheFileExactly) {
  const std::vector<FileTensor> tensors = file_tensors();
  ASSERT_EQ(tensors.size(), 76u);
  std::size_t next = 0;
  for (const FileTensor& t : tensors) {
    EXPECT_EQ(t.offset, next) << t.name;
    // Two bytes per half; the cast comes first so that the product is computed in std::size_t.
    next = t.offset + 2 * static_cast<std::size_t>(t.O) * t.I * t.K;
  }
  EXPECT_EQ(next, PHONE_PARAMETER_FILE_SIZE);
}

TEST_F(PhoneParameterFile, EveryElementLandsWhereItsKernelReadsIt) {
  auto model = new_model();
  ASSERT_EQ(phone_extractor_read_parameters(model.get(), exact_path_->c_str()), 0);
  for (const FileTensor& t : file_tensors()) {
    const half* stored = tensor(*model, t.offset);
    const std::vector<std::size_t> order = memory_order(t);
    // first_wrong starts one past the end and is set at the first mismatch only, so a misplaced
    // tensor gives one message instead of thousands.
    std::size_t wrong = 0, first_wrong = order.size();
    for (std::size_t p = 0; p < order.size(); ++p) {
      if (stored[p] != file_pattern(t.offset / 2 + order[p])) {
        if (wrong++ == 0) first_wrong = p;
      }
    }
    EXPECT_EQ(wrong, 0u) << t.name << ": first misplaced element at " << first_wrong;
  }
}

// These positions are written out by hand and do not go through memory_order(). The second one is
// tap 2, block 1, input 7, lane 8: 2 * 2,048 + 1,024 + 7 * 32 + 8 = 5,352.
TEST_F(PhoneParameterFile, StatedElementPositions) {
  auto model = new_model();
  ASSERT_EQ(phone_extractor_read_parameters(model.get(), exact_path_->c_str()), 0);
  // feature_conv0_weight W[5][0][3] is file element 53, stored at k*32 + o = 101.
  EXPECT_EQ(model->feature_conv0_weight[101], file_pattern(53));
  // feature_conv1_weight W[40][7][2] is file element 3,863, stored at 5,352.
  EXPECT_EQ(model->feature_conv1_weight[5352], file_pattern(640 / 2 + 3863));
  // The first 32 halves of blocks[0].dw_weight are the tap-0 weights of
  // channels 0..31: file elements 0, 17, ..., 527 of the tensor.
  for (int c = 0; c < 32; ++c) {
    EXPECT_EQ(model->blocks[0].dw_weight[c], file_pattern(4333184 / 2 + 17 * static_cast<std::size_t>(c))) << c;
  }
  // The last half of the file is the last element of head_bias.
  EXPECT_EQ(model->head_bias[255], file_pattern(FILE_HALVES - 1));
}

struct SizeCase {
  const char* name;
  long delta_bytes;  // relative to the model's file size
  // Expected return value of the reader: 0 for the exact size, 2 for a file too short, 3 for one
  // too long.
  std::int32_t public_code;
};

class PhoneParameterFileSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PhoneParameterFileSize, ExactSizeRule) {
  const SizeCase& c = GetParam();
  const long bytes = static_cast<long>(PHONE_PARAMETER_FILE_SIZE) + c.delta_bytes;
  std::string path;
  // One byte short leaves an odd size, so the division drops half a value and the remainder adds
  // one filler byte. The empty case gives 0 halves and 0 extra bytes.
  if (c.delta_bytes < 0) {
    // Whole halves, then one odd byte if needed.
    path = write_file(std::string("phone_") + c.name + ".bin", static_cast<std::size_t>(bytes) / 2,
                      static_cast<std::size_t>(bytes) % 2);
  } else {
    path = write_file(std::string("phone_") + c.name + ".bin", FILE_HALVES, static_cast<std::size_t>(c.delta_bytes));
  }
  auto model = new_model();
  EXPECT_EQ(phone_extractor_read_parameters(model.get(), path.c_str()), c.public_code);
  std::remove(path.c_str());
}

// The case names become part of the test names and of the temporary file names, so they must be
// unique and free of characters that either would refuse.
INSTANTIATE_TEST_SUITE_P(Sizes, PhoneParameterFileSize,
                         ::testing::Values(SizeCase{"exact", 0, 0}, SizeCase{"one_byte_short", -1, 2},
                                           SizeCase{"one_byte_long", 1, 3},
                                           SizeCase{"empty", -static_cast<long>(PHONE_PARAMETER_FILE_SIZE), 2}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// The path is never written, and the code 1 keeps a failed open apart from the size errors 2 and
// 3.
TEST(PhoneParameterFileOpen, MissingFileCannotBeOpened) {
  auto model = new_model();
  const std::string path = native_temp_path("phone_no_such_file.bin");
  EXPECT_EQ(phone_extractor_read_parameters(model.get(), path.c_str()), 1);
}

}  // namespace
}  // namespace valtrea
