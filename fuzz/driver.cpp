// A small stand-in for libFuzzer's driver (g++ has none): replays the files named on the
// command line, or runs --runs=N inputs made from the target's seeds by random byte flips,
// insertions, deletions and splices. Deterministic: the generator is seeded with a constant,
// so a failing run can be repeated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Seeds of the target: well-formed inputs to start mutating from. Defined by each target.
std::vector<std::string> fuzz_seeds();

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)),
                 static_cast<char>(rng()));
        break;
      case 2:
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
        break;
      case 3: {
        const std::string& other = seeds[pick(seeds.size())];
        if (!other.empty()) {
          std::size_t from = pick(other.size());
          s.insert(pick(s.size() + 1), other.substr(from, 1 + pick(32)));
        }
        break;
      }
      case 4: {
        static const char* tokens[] = {"{",       "}",   "[",     "]",
                                       ",",       ":",   "\"",    "null",
                                       "0",       "-1",  "1e999", "18446744073709551616",
                                       "\\u0000", "true"};
        s.insert(pick(s.size() + 1), tokens[pick(std::size(tokens))]);
        break;
      }
      default:
        if (!s.empty()) s.resize(pick(s.size()));
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 10000;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::strtol(argv[i] + 7, nullptr, 10);
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (!files.empty()) {
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      run(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return 0;
  }
  std::vector<std::string> seeds = fuzz_seeds();
  if (seeds.empty()) seeds.emplace_back();
  for (const auto& s : seeds) run(s);
  // Deep nesting is the classic way to crash a recursive reader.
  run(std::string(100000, '['));
  run(std::string(100000, '{'));
  std::mt19937_64 rng(0x7a656c6bu);
  for (long i = 0; i < runs; ++i) {
    run(mutate(seeds[static_cast<std::size_t>(rng() % seeds.size())], seeds, rng));
  }
  std::printf("%ld inputs, no crash\n", runs);
  return 0;
}
