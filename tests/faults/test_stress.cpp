// A bounded stress run through the real patched routes: many threads set and read editor
// IDs through the hooked slots and the export while others pay fines, pick up books and
// dock. At the end the string pool's references balance and every answer was one the
// plugin may give.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "FormTables.h"
#include "Host.h"
#include "StringPool.h"
#include "TweakGame.h"

#include "Game/Points.h"

using namespace vh::test;

TEST(Stress, EditorIDsFinesBooksAndDockingAtOnce)
{
	StandInHost host;
	ASSERT_TRUE(host.load());
	host.post_load();
	const auto editor_id = host.exported<const char*(std::uint32_t)>("GetFormEditorID");
	ASSERT_NE(editor_id, nullptr);

	auto& pool = StringPool::get();
	const auto pool_before = pool.counts();
	auto& game_state = game::tweak_game();
	game_state.reset();
	game_state.mayGoToJail = false;

	// Each FormID has one text that is stored first; later sets try other texts.
	constexpr std::uint32_t first_form = 0x00500000;
	constexpr std::uint32_t form_count = 4096;
	const auto text_of = [](std::uint32_t id, int variant) { return "Stress_" + std::to_string(id) + "_" + std::to_string(variant); };

	std::atomic<bool> stop{ false };
	std::atomic<std::uint64_t> sets{ 0 }, reads{ 0 }, fines{ 0 }, pickups{ 0 }, dockings{ 0 }, wrong{ 0 };
	std::vector<std::thread> threads;

	for (int writer = 0; writer < 4; ++writer) {
		threads.emplace_back([&, writer] {
			std::vector<StandInForm> forms;
			for (std::uint32_t i = 0; i < form_count; ++i) {
				forms.emplace_back(first_form + i);
			}
			for (std::uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
				const auto i = static_cast<std::uint32_t>((n * 7 + static_cast<std::uint64_t>(writer) * 1031) % form_count);
				const auto text = text_of(first_form + i, writer == 0 && n < form_count ? 0 : writer + 1);
				form_tables::call_set(i % form_table_count, &forms[i], text.c_str());
				sets.fetch_add(1, std::memory_order_relaxed);
			}
		});
	}
	for (int reader = 0; reader < 4; ++reader) {
		threads.emplace_back([&, reader] {
			StandInForm form;
			std::vector<std::string> seen(form_count);
			for (std::uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
				const auto id = first_form + static_cast<std::uint32_t>((n * 13 + static_cast<std::uint64_t>(reader)) % form_count);
				form.formID = id;
				const char* answers[] = { editor_id(id), form_tables::call_get(id % form_table_count, &form) };
				for (const char* answer : answers) {
					if (answer == nullptr) {
						wrong.fetch_add(1);
						continue;
					}
					const std::string text(answer);
					// Empty before the first store, else one of the texts set for this FormID.
					if (!text.empty() && text.rfind("Stress_" + std::to_string(id) + "_", 0) != 0) {
						wrong.fetch_add(1);
					}
					// Once an editor ID is cached, it is the one every later answer gives.
					auto& first = seen[id - first_form];
					if (!text.empty()) {
						if (first.empty()) {
							first = text;
						} else if (first != text) {
							wrong.fetch_add(1);
						}
					} else if (!first.empty()) {
						wrong.fetch_add(1);
					}
				}
				reads.fetch_add(2, std::memory_order_relaxed);
			}
		});
	}
	threads.emplace_back([&] {
		int payer = 0;
		while (!stop.load(std::memory_order_relaxed)) {
			if (game::pay_fine_by_call(&payer, 10, true, false) != game_state.fineResult) {
				wrong.fetch_add(1);
			}
			fines.fetch_add(1, std::memory_order_relaxed);
		}
	});
	threads.emplace_back([&] {
		game::BookSetup unread;
		unread.bookFlags = 0;
		const auto book = game::make_book_reference(unread);
		while (!stop.load(std::memory_order_relaxed)) {
			game::pick_up_through_table(nullptr, &book->reference, 1, false);
			pickups.fetch_add(1, std::memory_order_relaxed);
		}
	});
	threads.emplace_back([&] {
		const auto docking = game::make_form(Game::Docking::modifierForms[1]);
		while (!stop.load(std::memory_order_relaxed)) {
			if (game::apply_docking_modifier(docking.get()) != 0) {
				wrong.fetch_add(1);
			}
			dockings.fetch_add(1, std::memory_order_relaxed);
		}
	});

	std::this_thread::sleep_for(std::chrono::seconds(3));
	stop = true;
	for (auto& t : threads) {
		t.join();
	}

	EXPECT_EQ(wrong.load(), 0u);
	const auto pool_after = pool.counts();
	EXPECT_EQ(pool_after.underflows, pool_before.underflows);
	EXPECT_EQ(pool_after.dirty_makes, pool_before.dirty_makes);
	EXPECT_EQ(pool_after.overlaps, pool_before.overlaps);
	// The cache holds exactly one reference per FormID it stored; every other make was
	// given back.
	std::uint64_t cached = 0;
	for (std::uint32_t i = 0; i < form_count; ++i) {
		const std::uint32_t id = first_form + i;
		const std::string text(editor_id(id));
		cached += text.empty() ? 0 : 1;
		EXPECT_TRUE(text.empty() || text.rfind("Stress_" + std::to_string(id) + "_", 0) == 0) << text;
	}
	EXPECT_EQ(static_cast<std::uint64_t>(pool_after.held - pool_before.held), cached);
	EXPECT_EQ(pool_after.makes - pool_before.makes, sets.load());

	std::printf("stress: %llu sets, %llu reads, %llu fines, %llu pick-ups, %llu dockings in 3 s; %llu FormIDs cached\n",
		static_cast<unsigned long long>(sets.load()), static_cast<unsigned long long>(reads.load()),
		static_cast<unsigned long long>(fines.load()), static_cast<unsigned long long>(pickups.load()),
		static_cast<unsigned long long>(dockings.load()), static_cast<unsigned long long>(cached));
}
