// The four native functions as a native caller reaches them: looked up by
// their exported symbol names in the built module and called there. Nothing
// of the module's source is compiled into this test.
#include <dlfcn.h>

#include <numeric>

#include "support.hpp"

namespace {

using cwtest::bytes_of;
using cwtest::Phrases;
using cwtest::phrases_of;

// The exact signatures, spelt out rather than taken from the header, so
// that a change to any of them fails here.
using CompressFn = std::vector<std::vector<uint8_t>> (*)(uint8_t *, int64_t);
using GetCodeStringFn = int32_t (*)(std::string &, int32_t *, int32_t, int32_t);
using PrintTreeFn = void (*)(int32_t *, int32_t, int32_t);
using GetCommonCodeLenFn = int32_t (*)(int32_t *, int32_t *, int32_t, int32_t, int32_t);

class Module : public testing::Test {
protected:
    static void SetUpTestSuite() {
        handle_ = dlopen(COBALTWREN_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }

    template <typename Fn>
    static Fn symbol(const char *name) {
        void *address = dlsym(handle_, name);
        EXPECT_NE(address, nullptr) << name << ": " << dlerror();
        return reinterpret_cast<Fn>(address);
    }

    static Phrases parse(std::vector<uint8_t> input) {
        static const CompressFn compress = symbol<CompressFn>("_Z8compressPhl");
        return compress(input.data(), int64_t(input.size()));
    }

    static void *handle_;
};
void *Module::handle_ = nullptr;

TEST_F(Module, ExportsTheFourFunctionsUnderTheirCppNames) {
    EXPECT_NE(symbol<void *>("PyInit_cobaltwren"), nullptr);
    EXPECT_NE(symbol<CompressFn>("_Z8compressPhl"), nullptr);
    EXPECT_NE(symbol<GetCodeStringFn>(
                  "_Z15get_code_stringRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPiii"),
              nullptr);
    EXPECT_NE(symbol<PrintTreeFn>("_Z10print_treePiii"), nullptr);
    EXPECT_NE(symbol<GetCommonCodeLenFn>("_Z19get_common_code_lenPiS_iii"), nullptr);
    EXPECT_EQ(dlsym(handle_, "buffer"), nullptr);
}

// The module holds no table when it is loaded, so the first call here is a
// native call with no table prepared; later ones reuse the table it left.
TEST_F(Module, ParserSplitsIntoLzwPhrasesOnOneTableCallAfterCall) {
    EXPECT_EQ(parse(bytes_of("ababab")), phrases_of({"a", "b", "ab", "ab"}));
    EXPECT_EQ(parse(bytes_of("TOBEORNOTTOBEORTOBEORNOT")),
              phrases_of({"T", "O", "B", "E", "O", "R", "N", "O", "T", "TO", "BE", "OR", "TOB",
                          "EO", "RN", "OT"}));
    EXPECT_EQ(parse(bytes_of("aaaa")), phrases_of({"a", "aa", "a"}));
    EXPECT_EQ(parse(bytes_of("a")), phrases_of({"a"}));
    EXPECT_TRUE(parse({}).empty());

    std::vector<uint8_t> ascending(256);
    std::iota(ascending.begin(), ascending.end(), 0);
    const Phrases singles = parse(ascending);
    ASSERT_EQ(singles.size(), 256u);
    EXPECT_EQ(singles[200], cwtest::Phrase{200});

    for (uint32_t seed = 1; seed <= 4; ++seed) {
        const std::vector<uint8_t> input = cwtest::random_bytes(5000 * seed, 1u << (2 * seed), seed);
        EXPECT_EQ(parse(input), cwtest::reference_phrases(input)) << "seed " << seed;
    }
    EXPECT_EQ(parse(bytes_of("ababab")), phrases_of({"a", "b", "ab", "ab"}));
}

TEST_F(Module, ReadersAnswerOnTheTableTheyAreGiven) {
    const auto get_code_string = symbol<GetCodeStringFn>(
        "_Z15get_code_stringRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPiii");
    const auto print_tree = symbol<PrintTreeFn>("_Z10print_treePiii");
    const auto get_common_code_len = symbol<GetCommonCodeLenFn>("_Z19get_common_code_lenPiS_iii");
    ASSERT_TRUE(get_code_string && print_tree && get_common_code_len);

    cwtest::HandTable ababab = cwtest::ababab_by_hand();
    const std::pair<std::string, int32_t> codes[] = {
        {"a", 97}, {"b", 98}, {"ab", 354}, {"ba", 609}, {"aba", 865}, {"abc", -1},
        {"abab", -1}, {"", -1}, {std::string("ab\0a", 4), 354},
    };
    for (auto [text, code] : codes) EXPECT_EQ(get_code_string(text, ababab.data(), 0, 0), code);

    EXPECT_EQ(cwtest::stdout_of([&] { print_tree(ababab.data(), 0, 0); }),
              "a (97) \n b (354) \n  a (865) \nb (98) \n a (609) \n");
    EXPECT_EQ(get_common_code_len(ababab.data(), ababab.data(), 0, 0, 1), 9);

    cwtest::HandTable abcabc;
    for (const char *phrase : {"abc", "bc", "ca"}) abcabc.add_path(phrase);
    EXPECT_EQ(get_common_code_len(ababab.data(), abcabc.data(), 0, 0, 1), 4);
    EXPECT_EQ(get_common_code_len(ababab.data(), abcabc.data(), 0, 0, 0), 1);
}

}  // namespace
