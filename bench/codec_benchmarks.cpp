/*
 * Google Benchmark cases that run base64_encode and base64_decode against OpenSSL's EVP Base64
 * calls on the same inputs from bench_inputs. Before timing, each of our cases checks its output
 * against OpenSSL's and skips with an error on any difference; after that only the call is timed.
 * OpenSSL's cases are timed without a check. register_codec_benchmarks registers each pair one
 * after the other: encode for the three sizes, then clean and spaced decode for the same sizes.
 */
#include "bench/codec_benchmarks.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_inputs.h"
#include "codec/base64.h"

namespace {

// 48 bytes is a typical secret; 96 KiB is about the largest text a single
// command-line argument carries.
struct size_case {
    const char* label;
    size_t size;
};
// The labels form the middle part of each benchmark name, such as "encode/4K/vurodoze".
constexpr size_case SIZES[] = {{"48", 48}, {"4K", 4096}, {"96K", size_t{96} * 1024}};

const uint8_t* as_bytes(const char* text)
{
    return reinterpret_cast<const uint8_t*>(text);
}

// OpenSSL's strict block decoder: no white space inside the text, and the
// pad characters come out as zero bytes that the count must drop.
int openssl_decode_block(const std::string& text, uint8_t* out)
{
    // EVP_DecodeBlock counts every group as three bytes, pads included, so a final group ending in
    // "==" adds 3 where only 1 is real.
    const int length = EVP_DecodeBlock(out, as_bytes(text.data()), static_cast<int>(text.size()));
    if (length < 0) {
        return length;
    }
    const size_t pads = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    return length - static_cast<int>(pads);
}

// OpenSSL's streaming decoder: the one of its calls that skips white space
// inside the text, as ours does.
int openssl_decode_update(EVP_ENCODE_CTX* context, const std::string& text, uint8_t* out)
{
    int length = 0;
    int tail = 0;
    // The context is re-initialised on every call, so nothing from the previous text carries over.
    EVP_DecodeInit(context);
    // Final writes after the bytes that Update produced, so the total is their sum.
    if (EVP_DecodeUpdate(context, out, &length, as_bytes(text.data()),
                         static_cast<int>(text.size())) < 0 ||
        EVP_DecodeFinal(context, out + length, &tail) < 0) {
        return -1;
    }
    return length + tail;
}

// The reference result for a decode case, from OpenSSL; empty on failure.
std::vector<uint8_t> openssl_decoded(const std::string& text, bool spaced)
{
    // Base64 yields at most three bytes per four characters, so the text length plus 80 covers any
    // result.
    std::vector<uint8_t> out(text.size() + 80);
    EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
    const int length = spaced ? openssl_decode_update(context, text, out.data())
                              : openssl_decode_block(text, out.data());
    EVP_ENCODE_CTX_free(context);
    // A failed decode becomes an empty vector, which vurodoze_decode treats as a mismatch.
    out.resize(length < 0 ? 0 : static_cast<size_t>(length));
    return out;
}

void vurodoze_encode(benchmark::State& state, size_t size)
{
    const std::vector<uint8_t> bytes = sample_bytes(size);
    // With flags 0 the room also covers line breaks the encoder never writes, so count, not room,
    // gives the text length.
    const int32_t room = base64_encoded_length(static_cast<int32_t>(size), 0);
    std::string text(static_cast<size_t>(room), '\0');
    // One byte more than the room, for the terminating NUL that EVP_EncodeBlock writes.
    std::string expected(static_cast<size_t>(room) + 1, '\0');
    const int expected_length = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(expected.data()),
                                                bytes.data(), static_cast<int>(size));
    expected.resize(static_cast<size_t>(expected_length));

    int32_t count = room;
    // This check runs once, before timing, so that the two sides are known to do the same work.
    if (!base64_encode(bytes.data(), static_cast<int32_t>(size), text.data(), &count) ||
        text.compare(0, static_cast<size_t>(count), expected) != 0) {
        state.SkipWithError("encoding differs from OpenSSL's");
        return;
    }
    for ([[maybe_unused]] auto _ : state) {
        // count is in and out: the call replaces it with the written length, so it is reset to the
        // room on each iteration.
        count = room;
        bool done = base64_encode(bytes.data(), static_cast<int32_t>(size), text.data(), &count);
        // DoNotOptimize and ClobberMemory stop the compiler from dropping the call or its writes
        // to text.
        benchmark::DoNotOptimize(done);
        benchmark::ClobberMemory();
    }
    // Encode throughput counts source bytes, while decode counts text characters.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void openssl_encode(benchmark::State& state, size_t size)
{
    const std::vector<uint8_t> bytes = sample_bytes(size);
    // The extra byte is for EVP_EncodeBlock's terminating NUL.
    std::vector<uint8_t> text(
        static_cast<size_t>(base64_encoded_length(static_cast<int32_t>(size), 0)) + 1);
    for ([[maybe_unused]] auto _ : state) {
        int length = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(size));
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void vurodoze_decode(benchmark::State& state, size_t size, bool spaced)
{
    const std::string text = sample_text(size, spaced);
    const std::vector<uint8_t> expected = openssl_decoded(text, spaced);
    // A decode never yields more bytes than the text has characters, so this is enough room.
    std::vector<uint8_t> out(text.size());
    const auto text_length = static_cast<int32_t>(text.size());

    int32_t count = text_length;
    if (expected.empty() || !base64_decode(text.data(), text_length, out.data(), &count) ||
        static_cast<size_t>(count) != expected.size() ||
        std::memcmp(out.data(), expected.data(), expected.size()) != 0) {
        state.SkipWithError("decoding differs from OpenSSL's");
        return;
    }
    for ([[maybe_unused]] auto _ : state) {
        count = text_length;
        bool done = base64_decode(text.data(), text_length, out.data(), &count);
        benchmark::DoNotOptimize(done);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void openssl_decode(benchmark::State& state, size_t size, bool spaced)
{
    const std::string text = sample_text(size, spaced);
    std::vector<uint8_t> out(text.size() + 80);
    // The context is made once and reused; openssl_decode_update re-initialises it on each pass.
    EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
    for ([[maybe_unused]] auto _ : state) {
        // The clean path calls EVP_DecodeBlock directly, without trimming the pads, since only its
        // time matters here.
        int length = spaced ? openssl_decode_update(context, text, out.data())
                            : EVP_DecodeBlock(out.data(), as_bytes(text.data()),
                                              static_cast<int>(text.size()));
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    EVP_ENCODE_CTX_free(context);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

}  // namespace

void register_codec_benchmarks()
{
    // Ours and OpenSSL's side by side, so that both see the same state of a
    // shared machine.
    for (const size_case& s : SIZES) {
        const std::string name = std::string("encode/") + s.label;
        // The library keeps every benchmark it registers until the process
        // ends; the analyzer, following the first call into it, takes that
        // for a leak.
        // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
        benchmark::RegisterBenchmark((name + "/vurodoze").c_str(), vurodoze_encode, s.size);
        benchmark::RegisterBenchmark((name + "/openssl").c_str(), openssl_encode, s.size);
    }
    // All clean decode cases come before the spaced ones; "/clean" or "/spaced" sits before the
    // implementation suffix that print_ratios strips off.
    for (const bool spaced : {false, true}) {
        for (const size_case& s : SIZES) {
            const std::string name =
                std::string("decode/") + s.label + (spaced ? "/spaced" : "/clean");
            benchmark::RegisterBenchmark((name + "/vurodoze").c_str(), vurodoze_decode, s.size,
                                         spaced);
            benchmark::RegisterBenchmark((name + "/openssl").c_str(), openssl_decode, s.size,
                                         spaced);
        }
    }
}
