// A call rewritten while other threads keep making it. Each case puts the call's
// displacement at one placement in a 64-byte line (4-aligned, within 8 bytes, within 16,
// across 16 and the line) and rewrites it back and forth through the plugin's
// patch_rel32 while two threads call the site throughout.
//
// The torn-call detector: the two targets lie 0x08080808 bytes apart and every byte of
// the displacement differs between them without a carry, so each of the 16 mixes of old
// and new bytes a torn write could leave lands on a stub of its own. The old target
// answers 1, the new one 2, every mix 3: a torn call is counted, not a crash.
//
// The same rig with the bytes copied by memcpy, as the plugin once wrote them, shows
// that the detector sees torn calls where the write is not one store.
//
// Every rewrite is made with every other thread stopped: at the moment of each write the
// test asks every thread of the program for its suspend count, and none may be running.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "PatchRig.h"
#include "ThreadWatch.h"

using namespace patch_test;

namespace
{
	constexpr std::uint32_t step = 0x08;   // per byte of the displacement
	constexpr std::uint32_t spread = 0x08080808;
	constexpr std::size_t block_size = 0x08200000;
	constexpr std::uintptr_t site_line = 0x1000;   // the site's 64-byte line, from the block's start
	constexpr std::uintptr_t old_stub = 0x10080;   // the old target, from the block's start

	struct Placement
	{
		const char* name;
		std::uintptr_t displacement;   // from the start of its line
		int rewrites;
	};

	struct Counts
	{
		std::uint64_t calls = 0;
		std::uint64_t old_target = 0;
		std::uint64_t new_target = 0;
		std::uint64_t torn = 0;
	};

	// One caller's counts, written by that caller alone and read by the writer meanwhile.
	struct LiveCounts
	{
		std::atomic<std::uint64_t> calls{ 0 };
		std::atomic<std::uint64_t> old_target{ 0 };
		std::atomic<std::uint64_t> new_target{ 0 };
		std::atomic<std::uint64_t> torn{ 0 };

		static void add(std::atomic<std::uint64_t>& count)
		{
			count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
		}
	};

	Counts total(const std::array<LiveCounts, 2>& counts)
	{
		Counts sum;
		for (const auto& mine : counts) {
			sum.calls += mine.calls.load(std::memory_order_relaxed);
			sum.old_target += mine.old_target.load(std::memory_order_relaxed);
			sum.new_target += mine.new_target.load(std::memory_order_relaxed);
			sum.torn += mine.torn.load(std::memory_order_relaxed);
		}
		return sum;
	}

	// Executable memory with one call site and a stub at each of the 16 mixes.
	class TornCallRig
	{
	public:
		explicit TornCallRig(std::uintptr_t displacement_offset)
		{
			_block = static_cast<std::uint8_t*>(
				::VirtualAlloc(nullptr, block_size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
			if (_block == nullptr) {
				return;
			}
			_site = address(site_line + displacement_offset - 1);
			for (unsigned mix = 0; mix < 16; ++mix) {
				std::uint32_t offset = 0;
				for (unsigned byte = 0; byte < 4; ++byte) {
					offset += (mix >> byte & 1) != 0 ? step << (8 * byte) : 0;
				}
				const std::uint8_t answer = mix == 0 ? 1 : mix == 15 ? 2 : 3;
				const std::uint8_t stub[] = { 0xB8, answer, 0, 0, 0, 0xC3 };   // mov eax, answer; ret
				std::memcpy(_block + old_stub + offset, stub, sizeof(stub));
			}
			const auto call = rel32(0xE8, _site, old_target());
			std::memcpy(reinterpret_cast<void*>(_site), call.data(), call.size());
			reinterpret_cast<std::uint8_t*>(_site)[5] = 0xC3;   // ret
			::FlushInstructionCache(::GetCurrentProcess(), _block, block_size);
		}
		~TornCallRig()
		{
			if (_block != nullptr) {
				::VirtualFree(_block, 0, MEM_RELEASE);
			}
		}
		TornCallRig(const TornCallRig&) = delete;
		TornCallRig& operator=(const TornCallRig&) = delete;

		bool ready() const
		{
			// No byte of the old displacement may carry when the step is added.
			const auto old_displacement = static_cast<std::uint32_t>(old_target() - _site - 5);
			for (unsigned byte = 0; byte < 4; ++byte) {
				if ((old_displacement >> (8 * byte) & 0xFF) > 0xFF - step) {
					return false;
				}
			}
			return _block != nullptr;
		}

		std::uintptr_t site() const { return _site; }
		std::uintptr_t old_target() const { return address(old_stub); }
		std::uintptr_t new_target() const { return address(old_stub + spread); }

		// Calls the site from two threads while `rewrite(i)` makes rewrite i, i = 0, 1, ...,
		// and counts the answers. The rewrites begin once both callers have made calls, and
		// go on past `rewrites` (two at a time, so that they end where they began) until
		// `enough` holds for the counts so far, or a minute has passed: on a busy machine
		// the callers may be off the processor for a whole round of rewrites.
		template <class Rewrite, class Enough>
		Counts run(int rewrites, Rewrite rewrite, Enough enough) const
		{
			std::atomic<bool> stop{ false };
			std::array<LiveCounts, 2> counts{};
			std::vector<std::thread> callers;
			const auto call = reinterpret_cast<int (*)()>(_site);
			for (auto& mine : counts) {
				callers.emplace_back([&, call] {
					while (!stop.load(std::memory_order_relaxed)) {
						const int answer = call();
						mine.add(answer == 1 ? mine.old_target : answer == 2 ? mine.new_target : mine.torn);
						mine.add(mine.calls);
					}
				});
			}
			while (counts[0].calls.load() == 0 || counts[1].calls.load() == 0) {
				std::this_thread::yield();
			}
			const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
			for (int i = 0; i < rewrites || (i % 2 != 0) ||
				 (!enough(total(counts)) && std::chrono::steady_clock::now() < give_up);
				 ++i) {
				rewrite(i);
			}
			stop = true;
			for (auto& caller : callers) {
				caller.join();
			}
			return total(counts);
		}

	private:
		std::uintptr_t address(std::uintptr_t offset) const { return reinterpret_cast<std::uintptr_t>(_block) + offset; }

		std::uint8_t* _block = nullptr;
		std::uintptr_t _site = 0;
	};

	class CallRewrittenWhileCalled : public testing::TestWithParam<Placement>
	{
	protected:
		LoadedProbe loaded;
	};

	TEST_P(CallRewrittenWhileCalled, NoCallerEverSeesAMixOfOldAndNewBytes)
	{
		const auto& placement = GetParam();
		const TornCallRig rig(placement.displacement);
		ASSERT_TRUE(rig.ready());
		const auto& probe = loaded.probe;
		vh::test::ThreadWatch watch;
		probe.observe_stopped_threads(&vh::test::ThreadWatch::observe, &watch);

		int made = 0;
		const auto counts = rig.run(
			placement.rewrites,
			[&](int i) {
				const auto to = i % 2 == 0 ? rig.new_target() : rig.old_target();
				const auto from = i % 2 == 0 ? rig.old_target() : rig.new_target();
				EXPECT_EQ(probe.patch_rel32(rig.site(), 0xE8, to, nullptr), from);
				++made;
				// Let the callers run through each state of the site.
				std::this_thread::yield();
			},
			// Until the callers have met the new target too.
			[](const Counts& so_far) { return so_far.new_target > 0; });
		probe.observe_stopped_threads(nullptr, nullptr);
		std::printf("%s: %d rewrites, %llu calls, %llu torn, %d threads at most stopped beside the writer\n", placement.name,
			made, static_cast<unsigned long long>(counts.calls), static_cast<unsigned long long>(counts.torn),
			watch.most_others());

		EXPECT_EQ(counts.torn, 0u);
		// Each write saw every other thread suspended, the two callers among them.
		EXPECT_EQ(watch.writes(), made);
		EXPECT_EQ(watch.running(), 0);
		EXPECT_GE(watch.most_others(), 2);
		EXPECT_GT(counts.old_target, 0u);
		EXPECT_GT(counts.new_target, 0u);
		// An even number of rewrites ends where it began.
		EXPECT_EQ(displacement_at(rig.site()), static_cast<std::int32_t>(rig.old_target() - rig.site() - 5));
	}

	INSTANTIATE_TEST_SUITE_P(Placements, CallRewrittenWhileCalled,
		// Every other thread is stopped around each write, which under Wine takes a signal
		// and a server round trip per thread.
		testing::Values(Placement{ "four_aligned", 4, 200 }, Placement{ "within_8", 1, 200 }, Placement{ "within_16", 6, 200 },
			Placement{ "across_16", 14, 200 }, Placement{ "across_the_line", 62, 200 }),
		[](const auto& info) { return std::string(info.param.name); });

	// The control: the same rig, with the five bytes copied the way the plugin once wrote
	// them. Across a line the copy is two stores, and the callers catch the gap, once they
	// run at the same time as the writer: with the three threads on one processor a round
	// of 200,000 copies meets no torn call in ten million, so the copies go on until the
	// callers have met one.
	TEST(CallRewrittenWhileCalled, ACopyThatIsNotOneStoreIsSeenTorn)
	{
		const TornCallRig rig(62);
		ASSERT_TRUE(rig.ready());
		int made = 0;
		const auto counts = rig.run(
			200000,
			[&](int i) {
				const auto to = i % 2 == 0 ? rig.new_target() : rig.old_target();
				const auto bytes = rel32(0xE8, rig.site(), to);
				std::memcpy(reinterpret_cast<void*>(rig.site()), bytes.data(), bytes.size());
				++made;
			},
			[](const Counts& so_far) { return so_far.torn > 0; });
		std::printf("memcpy across the line: %d rewrites, %llu calls, %llu torn\n", made,
			static_cast<unsigned long long>(counts.calls), static_cast<unsigned long long>(counts.torn));
		EXPECT_GT(counts.torn, 0u);
	}
}
