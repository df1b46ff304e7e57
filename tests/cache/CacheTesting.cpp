#include "CacheTesting.h"

#include <atomic>

#include <gtest/gtest.h>
#include <psapi.h>

#include "FormTables.h"

namespace vh::test::cache
{
	Plugin start_plugin(std::string ini, bool post_load, HostOptions options)
	{
		form_tables::restore();
		options.base_ini = std::move(ini);
		Plugin plugin;
		plugin.host = std::make_unique<StandInHost>(std::move(options));
		// EXPECT and not ASSERT, because a fatal assertion returns without a value, which this
		// function cannot do.
		EXPECT_TRUE(plugin.host->load());
		plugin.editor_id = plugin.host->exported<GetFormEditorIDFunction>("GetFormEditorID");
		plugin.form_id_of = plugin.host->exported<GetFormIDByEditorIDFunction>("GetFormIDByEditorID");
		EXPECT_NE(plugin.editor_id, nullptr);
		if (post_load) {
			plugin.host->post_load();
		}
		return plugin;
	}

	std::uint32_t fresh_form_id()
	{
		static std::atomic<std::uint32_t> next{ 0x00A00000 };
		return next++;
	}

	std::string fresh_text(std::string_view hint)
	{
		// One counter serves all hints, so asking for "A" and then "B" gives "A_0" and "B_1".
		static std::atomic<unsigned> next{ 0 };
		return std::string(hint) + "_" + std::to_string(next++);
	}

	bool address_library_shared()
	{
		const HANDLE mapping = ::OpenFileMappingA(FILE_MAP_READ, FALSE, "COMMONLIB_IDDB_OFFSETS_1_15_216_0");
		if (mapping == nullptr) {
			return false;
		}
		::CloseHandle(mapping);
		return true;
	}
}
