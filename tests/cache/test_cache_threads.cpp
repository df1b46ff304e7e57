// Game threads and other plugins at the cache all at once: many threads setting editor
// IDs through the hooked tables while others ask through the tables and the export, and
// game threads calling through the tables while the hooks go in.

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "CacheTesting.h"
#include "FormTables.h"
#include "StringPool.h"

using namespace vh::test;
using namespace vh::test::cache;

namespace
{
	// Two candidate texts per form; the first one stored wins for good.
	struct Contested
	{
		StandInForm form;
		std::string texts[2];
		const char* addresses[2];
		std::uint32_t words[2];
	};
}

TEST(CacheThreads, ManyThreadsStoreAndLookUpAtOnce)
{
	const auto plugin = start_plugin();
	auto& pool = StringPool::get();

	// Enough forms for the map to grow several times while readers are in it.
	constexpr std::size_t form_count = 40000;
	constexpr int writer_count = 4;
	constexpr int reader_count = 6;
	std::vector<Contested> forms(form_count);
	for (auto& contested : forms) {
		contested.form.formID = fresh_form_id();
		for (int i = 0; i < 2; ++i) {
			contested.texts[i] = fresh_text(i == 0 ? "RaceA" : "RaceB");
			contested.addresses[i] = pool.text_address(contested.texts[i]);
			contested.words[i] = pool.word(contested.texts[i]);
		}
	}
	const auto before = pool.counts();

	std::atomic<int> writers_left{ writer_count };
	std::atomic<std::uint64_t> wrong_answers{ 0 };
	std::atomic<std::uint64_t> changed_answers{ 0 };
	std::atomic<std::uint64_t> wrong_results{ 0 };
	std::atomic<std::uint64_t> answered{ 0 };
	std::atomic<bool> go{ false };

	std::vector<std::thread> threads;
	for (int w = 0; w < writer_count; ++w) {
		threads.emplace_back([&, w] {
			while (!go) {
				std::this_thread::yield();
			}
			// Each writer walks all forms from its own starting point, with its own text.
			for (std::size_t n = 0; n < form_count; ++n) {
				const std::size_t index = (n + static_cast<std::size_t>(w) * form_count / writer_count) % form_count;
				auto& contested = forms[index];
				const std::size_t position = (index + static_cast<std::size_t>(w)) % form_table_count;
				const auto result = form_tables::call_set(position, &contested.form, contested.texts[w % 2].c_str());
				if (result != form_tables::own_set_result(position)) {
					++wrong_results;
				}
			}
			--writers_left;
		});
	}
	for (int r = 0; r < reader_count; ++r) {
		threads.emplace_back([&, r] {
			std::minstd_rand random(static_cast<unsigned>(r + 1));
			std::unordered_map<std::size_t, const char*> seen;
			while (!go) {
				std::this_thread::yield();
			}
			bool last_round = false;
			while (!last_round) {
				last_round = writers_left.load() == 0;
				for (int n = 0; n < 2000; ++n) {
					const std::size_t index = random() % form_count;
					const auto& contested = forms[index];
					const char* text = nullptr;
					switch (n % 3) {
					case 0:
						text = plugin.editor_id(contested.form.formID);
						break;
					default:
						text = form_tables::call_get(random() % form_table_count, &contested.form);
						break;
					}
					const std::uint32_t word = form_tables::call_word(random() % form_table_count, &contested.form);
					++answered;
					if (text == nullptr) {
						++wrong_answers;
						continue;
					}
					if (*text == '\0') {
						// Not cached yet; then the word cannot have been either, unless the
						// store came in between the two questions.
						if (word != 0 && word != contested.words[0] && word != contested.words[1]) {
							++wrong_answers;
						}
						if (seen.contains(index)) {
							++changed_answers;
						}
						continue;
					}
					const int which = text == contested.addresses[0] ? 0 : text == contested.addresses[1] ? 1 : -1;
					if (which < 0 || word != contested.words[which]) {
						++wrong_answers;
						continue;
					}
					const auto [it, first] = seen.try_emplace(index, text);
					if (!first && it->second != text) {
						++changed_answers;
					}
				}
			}
		});
	}
	go = true;
	for (auto& thread : threads) {
		thread.join();
	}

	EXPECT_EQ(wrong_results.load(), 0u);
	EXPECT_EQ(wrong_answers.load(), 0u);
	EXPECT_EQ(changed_answers.load(), 0u);
	EXPECT_GT(answered.load(), 0u);

	std::size_t first_texts = 0;
	for (const auto& contested : forms) {
		const char* text = plugin.editor_id(contested.form.formID);
		const bool one_of_them = text == contested.addresses[0] || text == contested.addresses[1];
		EXPECT_TRUE(one_of_them) << "FormID " << contested.form.formID;
		first_texts += text == contested.addresses[0] ? 1 : 0;
	}
	EXPECT_GT(first_texts, 0u);

	const auto after = pool.counts();
	EXPECT_EQ(after.makes - before.makes, form_count * writer_count);
	// The map keeps one reference per form, and nothing else is left behind.
	EXPECT_EQ(after.held - before.held, static_cast<std::int64_t>(form_count));
	EXPECT_EQ(after.underflows, before.underflows);
	EXPECT_EQ(after.dirty_makes, before.dirty_makes);
	// The pool was never entered by two threads at once.
	EXPECT_EQ(after.overlaps, before.overlaps);
}

TEST(CacheThreads, GameThreadsCallThroughTheTablesWhileTheHooksGoIn)
{
	auto plugin = start_plugin(cache_on_ini, false);
	auto& pool = StringPool::get();

	constexpr int thread_count = 4;
	std::atomic<bool> stop{ false };
	std::atomic<std::uint64_t> wrong{ 0 };
	std::atomic<std::uint64_t> calls{ 0 };
	std::vector<std::thread> threads;
	for (int t = 0; t < thread_count; ++t) {
		threads.emplace_back([&, t] {
			StandInForm form(fresh_form_id());
			const auto text = fresh_text("During");
			const char* cached = pool.text_address(text);
			std::size_t position = static_cast<std::size_t>(t) * 29;
			while (!stop) {
				position = (position + 1) % form_table_count;
				if (form_tables::call_set(position, &form, text.c_str()) != form_tables::own_set_result(position)) {
					++wrong;
				}
				// Before its slot changes the game answers; after, the cache does, which
				// may not have the text yet if this table's set slot is still the game's.
				const char* answer = form_tables::call_get(position, &form);
				if (answer != form_tables::own_text(position) && answer != cached && std::strcmp(answer, "") != 0) {
					++wrong;
				}
				++calls;
			}
		});
	}
	while (calls.load() < 1000) {
		std::this_thread::yield();
	}
	plugin.host->post_load();
	const auto at_install = calls.load();
	while (calls.load() < at_install + 5000) {
		std::this_thread::yield();
	}
	stop = true;
	for (auto& thread : threads) {
		thread.join();
	}
	EXPECT_EQ(wrong.load(), 0u);
	EXPECT_FALSE(form_tables::untouched());
}
