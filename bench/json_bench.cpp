// The JSON reader against the packaged libraries that could replace it, on a crelt-like
// document (a 64 MiB Base64 member plus ten short members, the indented layout) and on a
// public key file (one line, ten members).
//
// Before the timings the program prints what each library does with the inputs that decide
// whether it can serve at all: a lone surrogate escape, a whole number above 2^64, a repeated
// name, 1.0 against 1, and invalid UTF-8.
//
// simdjson is a compiled library; the bench links it only when built with it, e.g. (one line)
//   g++ -std=c++20 -O3 -DNDEBUG -DORRELIN_BENCH_SIMDJSON -I. bench/json_bench.cpp
//       core/text/json.cpp core/text/base64.cpp core/base/types.cpp -lsimdjson -lbenchmark -lcrypto -o
//       json_bench
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "core/text/base64.hpp"
#include "core/text/json.hpp"

#ifdef ORRELIN_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using namespace orrelin;

// Fills n bytes from a generator seeded with a fixed value and returns their Base64, so a given n
// and seed yield the same text on every run and timings stay comparable. The text is a third
// longer than the bytes, rounded up to whole groups of four: 48 bytes give 64 characters, 32 give
// 44. The Base64 alphabet holds no quote, backslash or control character, so these members need no
// escapes in JSON.
std::string b64_of(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    // One draw per byte, of which the cast keeps the low 8 bits.
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return base64::encode(b);
}

// The document is built on the first call and kept until the program ends, so callers may hold the
// reference. The function itself, not its text, is the template argument of the benchmarks below.
const std::string& crelt_doc() {
    static const std::string doc = [] {
        json::Object o;
        o.push_back({"format_version", json::Value::integer(1)});
        o.push_back({"tool_version", "0.3.0"});
        // 48 MiB is a multiple of 3, so the text has no padding: 50331648 / 3 * 4 = 67108864
        // characters, exactly 64 MiB.
        o.push_back({"encrypted_data", b64_of(48u << 20, 1)});  // 64 MiB of text
        o.push_back({"classical_wrapped_key", b64_of(48, 2)});
        o.push_back({"pqc_wrapped_key", b64_of(48, 3)});
        // 1088 bytes is the length of an ML-KEM-768 ciphertext, and 3309 below that of an
        // ML-DSA-65 signature; they become 1452 and 4412 characters. Each member has its own seed,
        // so no two share their bytes.
        o.push_back({"pqc_ciphertext", b64_of(1088, 4)});
        o.push_back({"ephemeral_public_key", b64_of(32, 5)});
        o.push_back({"nonce_classical", b64_of(12, 6)});
        o.push_back({"nonce_pqc", b64_of(12, 7)});
        o.push_back({"algorithm", "hybrid-x25519-mlkem768"});
        o.push_back({"signing_algorithm", "Ed25519+ML-DSA-65 (oqs)"});
        o.push_back({"ed25519_signature", b64_of(64, 8)});
        o.push_back({"ml_dsa_65_signature", b64_of(3309, 9)});
        return json::write_indented(o, "\n");
    }();
    return doc;
}

// Built once, like the document above, but only a few KiB long: its four Base64 members come to 44
// + 1580 + 44 + 2604 = 4272 characters. With so little text, the cost of each call and each member
// weighs far more than copying speed.
const std::string& key_doc() {
    static const std::string doc = [] {
        json::Object o;
        o.push_back({"private_key", ""});
        o.push_back({"public_key", b64_of(32, 1)});
        o.push_back({"pqc_private_key", ""});
        o.push_back({"pqc_public_key", b64_of(1184, 2)});
        o.push_back({"signing_private_key", ""});
        o.push_back({"signing_public_key", b64_of(32, 3)});
        o.push_back({"ml_dsa_65_private_key", ""});
        o.push_back({"ml_dsa_65_public_key", b64_of(1952, 4)});
        o.push_back({"algorithm", "X25519+ML-KEM-768"});
        o.push_back({"signing_algorithm", "Ed25519+ML-DSA-65 (oqs)"});
        return json::write_inline(o);
    }();
    return doc;
}

// ---- What each library does with the deciding inputs ----

const char* const kLoneSurrogate = R"(["\ud800"])";
// 2^70, past the largest unsigned 64-bit value (18446744073709551615). As a power of two it fits a
// double exactly, so a reader that falls back to floating point changes the number's type and
// spelling rather than its value.
const char* const kBigInteger = "[1180591620717411303424]";
// The two values of a differ, so the output tells which one a reader kept; b stands between them
// to show the position it kept as well.
const char* const kRepeated = R"({"a": 1, "b": 2, "a": 3})";
const char* const kOnePointZero = "[1.0]";
// The byte 0xFF occurs nowhere in valid UTF-8. This is an ordinary literal, so the raw byte itself
// reaches the parser, whereas the raw literal of the surrogate case hands over the backslash
// escape unread.
const char* const kBadUtf8 = "[\"\xff\"]";

// Each case parses one input and passes the value to its own printing lambda. The lambdas spell
// out their label again because run uses its what argument only for errors.
void probe_orrelin() {
    std::printf("orrelin::json\n");
    auto run = [](const char* what, const char* text, auto show) {
        try {
            // The parsed value is a temporary that lives until show returns. An Error thrown while
            // show writes the value back is caught here too and printed like a parse error.
            show(json::parse(text));
        } catch (const Error& e) {
            std::printf("  %-16s %s: %s\n", what, std::string(e.name()).c_str(), e.message().c_str());
        }
    };
    run("lone surrogate", kLoneSurrogate, [](const json::Value& v) {
        std::printf("  %-16s kept, %zu bytes, written back as %s\n", "lone surrogate",
                    v.as_array()[0].as_string().size(), json::canonical(v).c_str());
    });
    run("big integer", kBigInteger,
        [](const json::Value& v) { std::printf("  %-16s %s\n", "big integer", json::canonical(v).c_str()); });
    run("repeated name", kRepeated, [](const json::Value& v) {
        std::printf("  %-16s %s\n", "repeated name", json::write_inline(v.as_object()).c_str());
    });
    run("1.0", kOnePointZero,
        [](const json::Value& v) { std::printf("  %-16s %s\n", "1.0", json::canonical(v).c_str()); });
    run("invalid UTF-8", kBadUtf8,
        [](const json::Value&) { std::printf("  %-16s accepted\n", "invalid UTF-8"); });
}

void probe_rapidjson() {
    using namespace rapidjson;
    std::printf("RapidJSON 1.1 (kParseNumbersAsStringsFlag | kParseValidateEncodingFlag)\n");
    auto parse = [](const char* what, const char* text, auto show) {
        Document d;
        // Numbers arrive as strings holding their original spelling, so GetString works on them
        // below and both 1.0 and the 22-digit integer keep every digit. Without the encoding flag
        // RapidJSON would let invalid UTF-8 through unchecked.
        d.Parse<kParseNumbersAsStringsFlag | kParseValidateEncodingFlag>(text);
        // Must come before show: after a failed parse the document holds no array or object for
        // the lambdas to index.
        if (d.HasParseError()) {
            std::printf("  %-16s error %d: %s\n", what, static_cast<int>(d.GetParseError()),
                        GetParseError_En(d.GetParseError()));
        } else {
            show(d);
        }
    };
    parse("lone surrogate", kLoneSurrogate, [](Document& d) {
        std::printf("  %-16s accepted, %u bytes\n", "lone surrogate", d[0].GetStringLength());
    });
    parse("big integer", kBigInteger,
          [](Document& d) { std::printf("  %-16s as text \"%s\"\n", "big integer", d[0].GetString()); });
    parse("repeated name", kRepeated, [](Document& d) {
        // RapidJSON keeps repeated names as separate members and searches from the front, so the
        // count includes both and the lookup finds the first a.
        std::printf("  %-16s %u members kept, lookup of a gives %s\n", "repeated name", d.MemberCount(),
                    d["a"].GetString());
    });
    parse("1.0", kOnePointZero,
          [](Document& d) { std::printf("  %-16s as text \"%s\"\n", "1.0", d[0].GetString()); });
    parse("invalid UTF-8", kBadUtf8, [](Document&) { std::printf("  %-16s accepted\n", "invalid UTF-8"); });
}

void probe_nlohmann() {
    std::printf("nlohmann::ordered_json 3.11\n");
    auto parse = [](const char* what, const char* text, auto show) {
        try {
            // The catch below covers show as well as parse, since dump() can also throw, for
            // instance on a string that is not valid UTF-8. ordered_json keeps members in reading
            // order, where the plain json type would sort them by name.
            show(nlohmann::ordered_json::parse(text));
        } catch (const std::exception& e) {
            std::printf("  %-16s %s\n", what, e.what());
        }
    };
    parse("lone surrogate", kLoneSurrogate, [](const nlohmann::ordered_json& j) {
        std::printf("  %-16s accepted %s\n", "lone surrogate", j.dump().c_str());
    });
    parse("big integer", kBigInteger, [](const nlohmann::ordered_json& j) {
        // nlohmann stores whole numbers in 64 bits and turns larger ones into a double, which the
        // flag makes visible beside the changed spelling.
        std::printf("  %-16s %s (float: %d)\n", "big integer", j.dump().c_str(),
                    j[0].is_number_float() ? 1 : 0);
    });
    parse("repeated name", kRepeated, [](const nlohmann::ordered_json& j) {
        std::printf("  %-16s %s\n", "repeated name", j.dump().c_str());
    });
    parse("1.0", kOnePointZero,
          [](const nlohmann::ordered_json& j) { std::printf("  %-16s %s\n", "1.0", j.dump().c_str()); });
    parse("invalid UTF-8", kBadUtf8,
          [](const nlohmann::ordered_json&) { std::printf("  %-16s accepted\n", "invalid UTF-8"); });
}

#ifdef ORRELIN_BENCH_SIMDJSON
void probe_simdjson() {
    std::printf("simdjson 3.0 (DOM)\n");
    // The parser owns the parsed document and an element is only a view into it. It therefore
    // lives outside the lambda, and each element must be used up before the next parse overwrites
    // it.
    simdjson::dom::parser parser;
    auto parse = [&](const char* what, const char* text, auto show) {
        simdjson::dom::element e;
        const auto err = parser.parse(text, std::strlen(text)).get(e);
        if (err) {
            std::printf("  %-16s error: %s\n", what, simdjson::error_message(err));
        } else {
            show(e);
        }
    };
    parse("lone surrogate", kLoneSurrogate, [](simdjson::dom::element e) {
        std::printf("  %-16s accepted %s\n", "lone surrogate", simdjson::minify(e).c_str());
    });
    parse("big integer", kBigInteger, [](simdjson::dom::element e) {
        std::printf("  %-16s %s\n", "big integer", simdjson::minify(e).c_str());
    });
    parse("repeated name", kRepeated, [](simdjson::dom::element e) {
        std::printf("  %-16s %s\n", "repeated name", simdjson::minify(e).c_str());
    });
    parse("1.0", kOnePointZero,
          [](simdjson::dom::element e) { std::printf("  %-16s %s\n", "1.0", simdjson::minify(e).c_str()); });
    parse("invalid UTF-8", kBadUtf8,
          [](simdjson::dom::element) { std::printf("  %-16s accepted\n", "invalid UTF-8"); });
}
#endif

// ---- Timings ----

template <const std::string& (*Doc)()>
void BM_Orrelin(benchmark::State& state) {
    // Fetched before the loop, so building the document on first use is not timed.
    const std::string& doc = Doc();
    for (auto _ : state) {
        // The value is destroyed at the end of each pass, so the time includes freeing the tree as
        // well as building it.
        json::Value v = json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Uses the same flags as the probe, so the timed reader behaves as the printed lines say.
template <const std::string& (*Doc)()>
void BM_RapidJson(benchmark::State& state) {
    const std::string& doc = Doc();
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag>(doc.data(),
                                                                                               doc.size());
        // SkipWithError does not leave the loop at once; the rest of this pass still runs.
        if (d.HasParseError()) state.SkipWithError("parse error");
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// In place: the text is the string storage, so every run needs a fresh copy (not timed).
template <const std::string& (*Doc)()>
void BM_RapidJsonInsitu(benchmark::State& state) {
    const std::string& doc = Doc();
    std::string buf;
    for (auto _ : state) {
        state.PauseTiming();
        // The parse writes decoded strings and terminators into buf, so the text cannot be parsed
        // twice. The document points into buf, and being declared inside the loop it is gone
        // before this assignment replaces the contents.
        buf = doc;
        state.ResumeTiming();
        rapidjson::Document d;
        d.ParseInsitu<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag>(
            buf.data());
        if (d.HasParseError()) state.SkipWithError("parse error");
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

template <const std::string& (*Doc)()>
void BM_Nlohmann(benchmark::State& state) {
    const std::string& doc = Doc();
    for (auto _ : state) {
        // Needs no error check, because parse throws on bad input.
        auto j = nlohmann::ordered_json::parse(doc);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

#ifdef ORRELIN_BENCH_SIMDJSON
// The parser object is reused, as simdjson intends; the strings stay in its buffers.
template <const std::string& (*Doc)()>
void BM_Simdjson(benchmark::State& state) {
    // A copy with the spare bytes simdjson wants to read past the end of the text; made once here,
    // it spares the parser a copy in every pass.
    const simdjson::padded_string doc(Doc());
    // Its buffers grow on the first pass and serve the later ones, so unlike the other readers it
    // does not pay for fresh memory each time.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element e;
        if (parser.parse(doc).get(e)) state.SkipWithError("parse error");
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
#endif

// Floor for any reader that returns the member as its own string: one fresh 64 MiB copy.
void BM_FreshStringCopy(benchmark::State& state) {
    const std::string& doc = crelt_doc();
    for (auto _ : state) {
        std::string s(doc.data(), doc.size());
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// Writing the crelt file and the canonical bytes of the same document.
void BM_OrrelinWriteIndented(benchmark::State& state) {
    // Parsed once outside the loop, so only the writing is timed.
    const json::Value v = json::parse(crelt_doc());
    for (auto _ : state) {
        std::string s = json::write_indented(v.as_object(), "\n");
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * crelt_doc().size()));
}

void BM_OrrelinCanonical(benchmark::State& state) {
    const json::Value v = json::parse(crelt_doc());
    for (auto _ : state) {
        std::string s = json::canonical(v);
        benchmark::DoNotOptimize(s);
    }
    // Counted on the indented document, not on the canonical text produced, so this rate shares
    // its base with the indented writer's.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * crelt_doc().size()));
}

// The names replace the template spellings and group the results by document, so a benchmark
// filter such as Crelt/ selects one group.
BENCHMARK(BM_FreshStringCopy)->Name("Crelt/fresh_string_copy")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Orrelin<crelt_doc>)->Name("Crelt/orrelin")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJson<crelt_doc>)->Name("Crelt/rapidjson")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonInsitu<crelt_doc>)->Name("Crelt/rapidjson_insitu")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann<crelt_doc>)->Name("Crelt/nlohmann")->Unit(benchmark::kMillisecond);
#ifdef ORRELIN_BENCH_SIMDJSON
BENCHMARK(BM_Simdjson<crelt_doc>)->Name("Crelt/simdjson")->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_OrrelinWriteIndented)->Name("Crelt/orrelin_write_indented")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrrelinCanonical)->Name("Crelt/orrelin_canonical")->Unit(benchmark::kMillisecond);

// No unit is set for the key file, so these times appear in the library's default, nanoseconds.
BENCHMARK(BM_Orrelin<key_doc>)->Name("KeyFile/orrelin");
BENCHMARK(BM_RapidJson<key_doc>)->Name("KeyFile/rapidjson");
BENCHMARK(BM_RapidJsonInsitu<key_doc>)->Name("KeyFile/rapidjson_insitu");
BENCHMARK(BM_Nlohmann<key_doc>)->Name("KeyFile/nlohmann");
#ifdef ORRELIN_BENCH_SIMDJSON
BENCHMARK(BM_Simdjson<key_doc>)->Name("KeyFile/simdjson");
#endif

}  // namespace

// The probes run before the arguments are read, so their lines appear whatever filter is given.
int main(int argc, char** argv) {
    probe_orrelin();
    probe_rapidjson();
    probe_nlohmann();
#ifdef ORRELIN_BENCH_SIMDJSON
    probe_simdjson();
#endif
    // Standard output is buffered when sent to a file or pipe; this brings the probe lines out
    // before the long timings begin.
    std::fflush(stdout);
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so anything left over is unknown and
    // ends the program before any timing.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
