// Throughput of the stream and data-tree code, for comparing builds and
// changes. Each case reports bytes/s; the memcpy cases are the baseline for
// moving the same number of bytes.

#include "streams/file_stream.h"
#include "streams/node.h"
#include "streams/stream.h"
#include "tools/common/tree_writer.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kValues = 1 << 20;     // fixed-width values per pass
constexpr size_t kFlatChildren = 100000; // children of the flat form
constexpr size_t kPayload = 64u << 20;   // 64 MiB

// Built once on first call and kept for the process; the BM_Memcpy registration below also calls
// it before main to size its flat-form case.
const std::string& flat_form()
{
    static const std::string form = [] {
        TreeNode root;
        root.name = "root";
        // The only child of root, so this reference stays valid while File children are added to
        // it.
        TreeNode& files = root.add_child("Files");
        // Reserving all 100000 slots means the vector never reallocates and moves earlier File
        // nodes while the tree is built.
        files.children.reserve(kFlatChildren);
        for (size_t i = 0; i < kFlatChildren; ++i)
            files.add_child("File")
                .attr("FileName", "bin/file" + std::to_string(i) + ".so")
                .attr("Size", "123456")
                .attr("Options", "0")
                .attr("Hash", "0123456789ABCDEF0123456789ABCDEF01234567")
                .attr("Time", "2024-05-01 12:00:00");
        // The timed cases read this whole serialized tree, so the flat form is one Files node
        // holding every File child.
        return write_tree(root);
    }();
    return form;
}

const std::string& payload_form()
{
    static const std::string form = [] {
        TreeNode file;
        file.name = "file";
        // Stored as the attribute text "Archive=" with tag 0.
        file.attr("Archive", "");
        // The 64 MiB payload is written as one blob, so the form is the small head and tail around
        // kPayload bytes.
        file.payload = std::string(kPayload, 'p');
        return write_tree(file);
    }();
    return form;
}

// 64 MiB of moderately compressible bytes and their zlib form.
const std::string& plain_data()
{
    static const std::string data = [] {
        std::string d(kPayload, '\0');
        uint32_t x = 12345;
        // A fixed seed makes every run produce the same bytes; (x >> 16) % 16 + 'a' keeps each
        // byte among the 16 letters 'a' to 'p'.
        for (size_t i = 0; i < d.size(); ++i) {
            x = x * 1103515245u + 12345u;
            d[i] = static_cast<char>((x >> 16) % 16 + 'a');
        }
        return d;
    }();
    return data;
}

const std::string& zlib_data()
{
    static const std::string packed = [] {
        CStream in(plain_data());
        CStream out;
        // Every uncompress case depends on this data, so a failed compression ends the program
        // rather than measuring nothing.
        if (!in.compress(out))
            std::abort();
        return std::string(out.buffer.data(), out.size());
    }();
    return packed;
}

// Writes kValues values of type T per pass, one `write(stream, value)` each.
template <class T, class Write>
void write_values(benchmark::State& state, Write write)
{
    CStream s;
    for (auto _ : state) {
        // Each pass starts from a cleared stream, so every pass does the same work.
        s.clear();
        for (size_t i = 0; i < kValues; ++i)
            write(s, T(i));
        // Keeps the writes from being optimized away.
        benchmark::DoNotOptimize(s.buffer.data());
    }
    // Counts raw value bytes, not the stream's encoded size; for int that is (1 << 20) * 4 = 4 MiB
    // per pass.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kValues * sizeof(T)));
}

// Reads back kValues values of type T per pass, written once beforehand.
template <class T, class Write, class Read>
void read_values(benchmark::State& state, Write write, Read read)
{
    CStream s;
    // Written once outside the timed loop, so only the reads are measured.
    for (size_t i = 0; i < kValues; ++i)
        write(s, T(i));
    for (auto _ : state) {
        s.seek(0);
        // Summing the values and passing the sum to DoNotOptimize keeps the reads from being
        // dropped.
        T sum = 0;
        for (size_t i = 0; i < kValues; ++i)
            sum += read(s);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kValues * sizeof(T)));
}

void BM_StreamWriteInt(benchmark::State& state)
{
    write_values<int>(state, [](CStream& s, int v) { s.write_int(v); });
}

void BM_StreamWriteInt64(benchmark::State& state)
{
    write_values<int64_t>(state, [](CStream& s, int64_t v) { s.write_int64(v); });
}

void BM_StreamReadInt(benchmark::State& state)
{
    read_values<int>(state, [](CStream& s, int v) { s.write_int(v); }, [](CStream& s) { return s.read_int(); });
}

void BM_StreamReadDouble(benchmark::State& state)
{
    read_values<double>(state, [](CStream& s, double v) { s.write_double(v); },
                        [](CStream& s) { return s.read_double(); });
}

void BM_NodeReadFlat(benchmark::State& state)
{
    const std::string& form = flat_form();
    CStream s(form);
    for (auto _ : state) {
        s.seek(0);
        // A fresh node each pass, so building and destroying the tree are both timed.
        CNode root;
        root.read(s);
        benchmark::DoNotOptimize(root.children.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(form.size()));
}

void BM_NodeReadPayload(benchmark::State& state)
{
    const std::string& form = payload_form();
    CStream s(form);
    // Unlike the flat case, one node is reused and cleared each pass, so only the clear and the
    // read are timed, not construction.
    CNode root;
    for (auto _ : state) {
        root.clear();
        s.seek(0);
        root.read(s);
        benchmark::DoNotOptimize(root.data.buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(form.size()));
}

void BM_UncompressToMemory(benchmark::State& state)
{
    CStream in(zlib_data());
    CStream out;
    for (auto _ : state) {
        in.seek(0);
        out.clear();
        if (!in.uncompress(out))
            state.SkipWithError("uncompress failed");
    }
    // Counts the uncompressed 64 MiB produced, not the smaller compressed input read.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void BM_UncompressToFile(benchmark::State& state)
{
    char path[] = "/tmp/bench_streams_XXXXXX";
    // mkstemp replaces the XXXXXX with unique characters and creates the file; the descriptor is
    // closed at once because CFileStream opens the file by its path.
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    {
        CStream in(zlib_data());
        CFileStream out(path);
        for (auto _ : state) {
            in.seek(0);
            out.clear();
            if (!out.file || !in.uncompress(out))
                state.SkipWithError("uncompress failed");
            // Flushing inside the pass makes the time include handing the buffered bytes to the
            // file.
            std::fflush(out.file);
        }
    }
    unlink(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void BM_Memcpy(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    std::vector<char> src(n, 's');
    std::vector<char> dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n);
        benchmark::DoNotOptimize(dst.data());
        // Forces the copy to be treated as written to memory.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

} // namespace

BENCHMARK(BM_StreamWriteInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamWriteInt64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamReadInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamReadDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeReadFlat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeReadPayload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UncompressToMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UncompressToFile)->Unit(benchmark::kMillisecond);
// The sizes of the cases above: 4 MiB and 8 MiB of values, the flat form,
// 64 MiB.
BENCHMARK(BM_Memcpy)->Arg(4 << 20)->Arg(8 << 20)->Arg(int64_t(flat_form().size()))
    ->Arg(int64_t(kPayload))->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
