// The cache while it grows: growing hands nothing back to the game's pool, and a game
// release that asks for an editor ID again, on the same thread, is answered at once.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "CacheTesting.h"
#include "FormTables.h"
#include "StringPool.h"

using namespace vh::test;
using namespace vh::test::cache;

namespace
{
	// Enough new FormIDs for the cache to grow many times over.
	constexpr std::size_t growth_stores = 20000;

	struct Stores
	{
		std::vector<StandInForm> forms;
		std::vector<std::string> texts;

		Stores()
		{
			for (std::size_t i = 0; i < growth_stores; ++i) {
				forms.emplace_back(fresh_form_id());
				texts.push_back(fresh_text("Grown"));
			}
		}

		void set_all()
		{
			for (std::size_t i = 0; i < forms.size(); ++i) {
				form_tables::call_set(i % form_table_count, &forms[i], texts[i].c_str());
			}
		}
	};

	// What the release callback asks about, and what it was told.
	struct Asked
	{
		static inline StandInForm form{ 0 };
		static inline const char* expected = nullptr;
		static inline GetFormEditorIDFunction* editor_id = nullptr;
		static inline std::atomic<std::uint64_t> answers{ 0 };
		static inline std::atomic<std::uint64_t> wrong{ 0 };

		static void during_release()
		{
			const char* through_slot = form_tables::call_get(answers % form_table_count, &form);
			const char* through_export = editor_id(form.formID);
			if (through_slot != expected || through_export != expected) {
				++wrong;
			}
			++answers;
		}
	};
}

TEST(CacheGrowth, StoresGiveBackOnlyTheirTemporaryWhileTheCacheGrows)
{
	const auto plugin = start_plugin();
	auto& pool = StringPool::get();
	Stores stores;
	for (const auto& text : stores.texts) {
		pool.entry(text);
	}

	const auto before = pool.counts();
	stores.set_all();
	const auto after = pool.counts();

	// One make and one release (the temporary) per new FormID: growing the cache moves no
	// handle, so no empty handle is ever given back.
	EXPECT_EQ(after.makes - before.makes, growth_stores);
	EXPECT_EQ(after.releases - before.releases, growth_stores);
	EXPECT_EQ(after.null_releases, before.null_releases);
	EXPECT_EQ(after.held - before.held, static_cast<std::int64_t>(growth_stores));
	EXPECT_EQ(after.underflows, before.underflows);
	for (std::size_t i = 0; i < growth_stores; i += 997) {
		EXPECT_EQ(plugin.editor_id(stores.forms[i].formID), pool.text_address(stores.texts[i])) << i;
	}
}

TEST(CacheGrowth, AGameReleaseThatAsksForAnEditorIDAgainIsAnsweredAtOnce)
{
	const auto plugin = start_plugin();
	auto& pool = StringPool::get();
	Stores stores;

	Asked::form.formID = fresh_form_id();
	const auto text = fresh_text("AskedDuringRelease");
	form_tables::call_set(0, &Asked::form, text.c_str());
	Asked::expected = pool.text_address(text);
	Asked::editor_id = plugin.editor_id;
	pool.run_inside_release(&Asked::during_release);

	// On a thread of its own, so that a deadlock fails the test instead of hanging it.
	std::atomic<bool> done{ false };
	std::thread game([&] {
		stores.set_all();
		done = true;
	});
	const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (!done && std::chrono::steady_clock::now() < give_up) {
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	if (!done) {
		ADD_FAILURE() << "a store never returned after its release asked for an editor ID";
		std::fflush(stdout);
		// Ending the process normally would run the plugin's unload, which the stuck store blocks.
		::TerminateProcess(::GetCurrentProcess(), 1);
	}
	game.join();
	pool.run_inside_release(nullptr);

	EXPECT_GE(Asked::answers.load(), growth_stores);
	EXPECT_EQ(Asked::wrong.load(), 0u);
	EXPECT_EQ(plugin.editor_id(stores.forms.back().formID), pool.text_address(stores.texts.back()));
}
