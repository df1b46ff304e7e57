// Game threads run through every patched route while the host delivers the post-load
// message: two threads each pay fines through the table, the call and the jump, and pick
// up, apply the docking modifier and grab, from before the install until well after it.
// A thread that runs into a call whose displacement is half written jumps into nowhere
// and ends the program, so the install is repeated in many starts, in two layouts of
// the game: the stand-in's own, where each displacement lies within 8 bytes or is
// 4-aligned, and one where every displacement runs across a 64-byte line, so that the
// plugin must stop the other threads around each write.
//
// And the code writes are made with every other thread stopped, those the game starts
// during the install too: chains of threads, each starting the next before it ends, run
// while the patches go in, and at the moment of the write every thread of the program
// is asked for its suspend count.

#include <atomic>
#include <map>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GameIds.h"
#include "Log.h"
#include "Scenario.h"
#include "TweakGame.h"
#include "ThreadWatch.h"
#include "TweakTesting.h"
#include "ProbeREL.h"

#include "Game/Points.h"

using namespace vh::test;
using namespace vh::test::game;

extern "C"
{
	std::uint64_t vh_shifted_pay_fine_by_call(void*, std::uint64_t, bool, bool);
	std::uint64_t vh_shifted_pay_fine_by_jump(void*, std::uint64_t, bool, bool);
	std::uint64_t vh_shifted_grab(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
	std::uintptr_t vh_shifted_apply_docking(const void*);
}

namespace
{
	using PayFine = std::uint64_t(void*, std::uint64_t, bool, bool);
	using Grab = std::uint64_t(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t);
	using ApplyDocking = std::uintptr_t(const void*);

	struct Routes
	{
		PayFine* pay_by_call;
		PayFine* pay_by_jump;
		Grab* grab;
		ApplyDocking* apply_docking;
	};

	Routes standing_routes()
	{
		return { &pay_fine_by_call, &pay_fine_by_jump,
			[](std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) -> std::uint64_t { return grab(a, b, c, d); },
			&apply_docking_modifier };
	}

	// The routines placed across lines, under the IDs the plugin knows.
	Routes shifted_routes()
	{
		register_game_id(Game::PayFine::directCall.function, reinterpret_cast<const void*>(&vh_shifted_pay_fine_by_call));
		register_game_id(Game::PayFine::tailJump.function, reinterpret_cast<const void*>(&vh_shifted_pay_fine_by_jump));
		register_game_id(Game::Grab::stealCheckCall.function, reinterpret_cast<const void*>(&vh_shifted_grab));
		register_game_id(Game::Docking::modifierCall.function, reinterpret_cast<const void*>(&vh_shifted_apply_docking));
		return { &vh_shifted_pay_fine_by_call, &vh_shifted_pay_fine_by_jump, &vh_shifted_grab, &vh_shifted_apply_docking };
	}

	// Argument "shifted" for the layout across lines. Reports wrong answers, what the
	// routes answer after the install and how many features installed.
	VH_SCENARIO(tweak_install_under_load)
	{
		const Routes routes = argument == L"shifted" ? shifted_routes() : standing_routes();
		HostOptions options;
		options.base_ini = "[Fixes]\r\nbCacheEditorIDs = false\r\n";
		StandInHost host(std::move(options));
		if (!host.load()) {
			std::printf("load failed\n");
			return;
		}

		std::atomic<bool> stop{ false };
		std::atomic<int> started{ 0 };
		std::atomic<long> calls{ 0 };
		std::atomic<long> wrong{ 0 };
		auto worker = [&](int which) {
			int payer = 0;
			const auto form = make_form(0x1234);
			++started;
			while (!stop.load()) {
				bool right = true;
				switch (which) {
				case 0:
					right = pay_fine_through_table(&payer, 1, true, true) == default_fine_result;
					break;
				case 1:
					right = routes.pay_by_call(&payer, 2, true, true) == default_fine_result;
					break;
				case 2:
					right = routes.pay_by_jump(&payer, 3, true, true) == default_fine_result;
					break;
				default:
					right = !pick_up_through_table(&payer, nullptr, 4, false) &&
						routes.apply_docking(form.get()) == default_modifier_result && routes.grab(1, 2, 3, 4) <= 1;
					break;
				}
				wrong += right ? 0 : 1;
				++calls;
			}
		};
		// Two game threads on each of the four routes.
		constexpr int thread_count = 8;
		std::vector<std::thread> workers;
		for (int i = 0; i < thread_count; ++i) {
			workers.emplace_back(worker, i % 4);
		}
		while (started.load() < thread_count) {
			std::this_thread::yield();
		}
		host.post_load();
		const long at_install = calls.load();
		while (calls.load() < at_install + 2000) {
			std::this_thread::yield();
		}
		stop = true;
		for (auto& thread : workers) {
			thread.join();
		}

		int installed = 0;
		for (const auto& line : log_messages()) {
			installed += line.starts_with("\tInstalled ") ? 1 : 0;
		}
		std::printf("wrong %ld\n", wrong.load());
		std::printf("grab %s\n", routes.grab(0, 0, 0, 0) == 1 ? "true" : "false");
		std::printf("pickups %zu\n", tweak_game().pickUpCalls.size());
		std::printf("installed %d\n", installed);
	}

	// Chains of threads, each paying a fine through the call route and starting the next
	// before it ends, and spawners that start such threads one after another (up to 64
	// at a time), until told to stop.
	class ThreadChains
	{
	public:
		ThreadChains(int chains, int spawners)
		{
			for (int i = 0; i < chains; ++i) {
				start(&link);
			}
			for (int i = 0; i < spawners; ++i) {
				start(&spawner);
			}
		}
		~ThreadChains()
		{
			_stop = true;
			while (_live.load() != 0) {
				::Sleep(1);
			}
		}

		long made() const { return _made.load(); }
		long wrong() const { return _wrong.load(); }

	private:
		void start(LPTHREAD_START_ROUTINE routine)
		{
			++_live;
			const HANDLE thread = ::CreateThread(nullptr, 0, routine, this, 0, nullptr);
			if (thread == nullptr) {
				--_live;
				return;
			}
			::CloseHandle(thread);
			++_made;
		}

		void pay()
		{
			int payer = 0;
			_wrong += pay_fine_by_call(&payer, 2, true, true) == default_fine_result ? 0 : 1;
		}

		static DWORD WINAPI link(void* context)
		{
			auto& chains = *static_cast<ThreadChains*>(context);
			chains.pay();
			if (!chains._stop.load()) {
				chains.start(&link);
			}
			--chains._live;
			return 0;
		}

		static DWORD WINAPI leaf(void* context)
		{
			auto& chains = *static_cast<ThreadChains*>(context);
			chains.pay();
			--chains._live;
			return 0;
		}

		static DWORD WINAPI spawner(void* context)
		{
			auto& chains = *static_cast<ThreadChains*>(context);
			while (!chains._stop.load()) {
				if (chains._live.load() < 64) {
					chains.start(&leaf);
				} else {
					::Sleep(0);
				}
			}
			--chains._live;
			return 0;
		}

		std::atomic<bool> _stop{ false };
		std::atomic<int> _live{ 0 };
		std::atomic<long> _made{ 0 };
		std::atomic<long> _wrong{ 0 };
	};

	// Reports how many threads were running at the moment of a code write, how many
	// writes the install made and how many threads were stopped and listings taken.
	VH_SCENARIO(tweak_install_while_threads_are_made)
	{
		HostOptions options;
		options.plugin = L"VarnhollowProbe.dll";
		options.base_ini = "[Fixes]\r\nbCacheEditorIDs = false\r\n";
		StandInHost host(std::move(options));
		if (!host.load()) {
			std::printf("load failed\n");
			return;
		}
		const auto observe = reinterpret_cast<probe::ObserveStoppedThreads*>(
			reinterpret_cast<void*>(::GetProcAddress(host.module(), "VarnhollowProbe_ObserveStoppedThreads")));
		ThreadWatch watch;
		observe(&ThreadWatch::observe, &watch);
		long made = 0;
		long wrong = 0;
		{
			ThreadChains chains(4, 2);
			while (chains.made() < 40) {
				::Sleep(0);
			}
			const long before = chains.made();
			host.post_load();
			made = chains.made() - before;
			wrong = chains.wrong();
		}
		observe(nullptr, nullptr);

		int installed = 0;
		for (const auto& line : log_messages()) {
			installed += line.starts_with("\tInstalled ") ? 1 : 0;
		}
		std::printf("running %d\n", watch.running());
		std::printf("writes %d\n", watch.writes());
		std::printf("stopped %llu\n", static_cast<unsigned long long>(watch.stopped()));
		std::printf("listings %llu\n", static_cast<unsigned long long>(watch.most_listings()));
		std::printf("made %ld\n", made);
		std::printf("wrong %ld\n", wrong);
		std::printf("installed %d\n", installed);
	}

	TEST(InstallWhileThreadsAreMade, EveryOtherThreadIsStoppedAtTheWriteAndTheTweaksStopThemOnce)
	{
		std::map<std::string, int> listings;
		for (int start = 0; start < 20; ++start) {
			const auto child = run_scenario("tweak_install_while_threads_are_made");
			ASSERT_EQ(child.exit_code, 0u) << "start " << start << ":\n" << child.output;
			auto report = tweaks::parse_report(child.output);
			ASSERT_EQ(report["running"], "0") << "start " << start << ":\n" << child.output;
			// One stop for the code of all four tweaks.
			ASSERT_EQ(report["writes"], "1") << "start " << start << ":\n" << child.output;
			ASSERT_EQ(report["wrong"], "0") << "start " << start << ":\n" << child.output;
			ASSERT_EQ(report["installed"], "4") << "start " << start << ":\n" << child.output;
			ASSERT_NE(report["stopped"], "0") << "start " << start << ":\n" << child.output;
			++listings[report["listings"]];
		}
		for (const auto& [count, starts] : listings) {
			std::printf("%d starts took %s listings to stop every thread\n", starts, count.c_str());
		}
	}

	struct Layout
	{
		const char* name;
		const wchar_t* argument;
	};

	class InstallUnderLoad : public testing::TestWithParam<Layout>
	{};

	// How many starts catch the old torn write with near certainty: see docs/reliability.md.
	constexpr int starts = 100;

	TEST_P(InstallUnderLoad, GameThreadsRunThroughEveryRouteWhileThePatchesGoIn)
	{
		for (int start = 0; start < starts; ++start) {
			const auto child = run_scenario("tweak_install_under_load", GetParam().argument);
			ASSERT_EQ(child.exit_code, 0u) << "start " << start << ":\n" << child.output;
			auto report = tweaks::parse_report(child.output);
			ASSERT_EQ(report["wrong"], "0") << "start " << start << ":\n" << child.output;
			ASSERT_EQ(report["grab"], "true") << "start " << start << ":\n" << child.output;
			ASSERT_NE(report["pickups"], "0") << "start " << start << ":\n" << child.output;
			ASSERT_EQ(report["installed"], "4") << "start " << start << ":\n" << child.output;
		}
	}

	INSTANTIATE_TEST_SUITE_P(Layouts, InstallUnderLoad,
		testing::Values(Layout{ "standing", L"" }, Layout{ "across_lines", L"shifted" }),
		[](const auto& info) { return std::string(info.param.name); });
}
