// The record of a rewrite that the plugin keeps beside the base file, on its bytes: what
// it holds, what a later start takes for a record, and where it judges a file to stand.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "SettingsRewrite.h"

using SettingsRewrite::Fault;
using SettingsRewrite::Standing;

namespace
{
	const std::string from = "\xEF\xBB\xBF[Tweaks]\r\nbSkipJailOnPayFine = maybe ; later\r\n";
	// The value replaced, and a key added at the end.
	const std::string to = "\xEF\xBB\xBF[Tweaks]\r\nbSkipJailOnPayFine = true ; later\r\n\r\n;Grabbing items won't count as "
						   "stealing\r\nbGrabWithoutStealing = true\r\n";

	std::string fmt_hex(std::uint64_t value)
	{
		char digits[17];
		std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
		return digits;
	}

	std::variant<SettingsRewrite::Record, Fault> read(const std::string& bytes) { return SettingsRewrite::read_record(bytes); }

	Standing judge(const std::string& file)
	{
		const auto bytes = SettingsRewrite::record(from, to);
		const auto record = std::get<SettingsRewrite::Record>(SettingsRewrite::read_record(bytes));
		return SettingsRewrite::judge(record, file);
	}
}

TEST(SettingsRewriteRecord, HoldsBothTextsWithTheirSizesAndFingerprints)
{
	const auto bytes = SettingsRewrite::record(from, to);
	EXPECT_EQ(bytes, "Varnhollow settings rewrite\nfrom " + std::to_string(from.size()) + " " +
						 fmt_hex(SettingsRewrite::fingerprint(from)) + "\nto " + std::to_string(to.size()) + " " +
						 fmt_hex(SettingsRewrite::fingerprint(to)) + "\n\n" + from + to);
	const auto record = read(bytes);
	ASSERT_TRUE(std::holds_alternative<SettingsRewrite::Record>(record));
	EXPECT_EQ(std::get<SettingsRewrite::Record>(record).from, from);
	EXPECT_EQ(std::get<SettingsRewrite::Record>(record).to, to);
	// FNV-1a, 64 bits.
	EXPECT_EQ(SettingsRewrite::fingerprint(""), 0xCBF29CE484222325ull);
	EXPECT_EQ(SettingsRewrite::fingerprint("a"), 0xAF63DC4C8601EC8Cull);
}

TEST(SettingsRewriteRecord, AnythingButAWholeRecordOfThePluginsIsRefused)
{
	const auto bytes = SettingsRewrite::record(from, to);
	EXPECT_EQ(std::get<Fault>(read("")), Fault::empty);
	for (std::size_t size = 1; size < bytes.size(); size += 7) {
		EXPECT_EQ(std::get<Fault>(read(bytes.substr(0, size))), Fault::damaged) << "cut to " << size;
	}
	EXPECT_EQ(std::get<Fault>(read(bytes + "x")), Fault::damaged) << "longer than it says";
	EXPECT_EQ(std::get<Fault>(read(to)), Fault::damaged) << "the new text alone";

	// One byte changed anywhere: in the header, the old text or the new text.
	for (const std::size_t at : { std::size_t{ 3 }, std::size_t{ 33 }, bytes.size() - to.size() - 5, bytes.size() - 2 }) {
		auto changed = bytes;
		changed[at] ^= 0x01;
		EXPECT_EQ(std::get<Fault>(read(changed)), Fault::damaged) << "byte " << at;
	}

	// Well formed, but the new text has lost a line of the old one.
	const auto lost = SettingsRewrite::record(from, "\xEF\xBB\xBF[Tweaks]\r\n");
	EXPECT_EQ(std::get<Fault>(read(lost)), Fault::lines_lost);
	const auto reordered = SettingsRewrite::record("a = 1\nb = 2\n", "b = 2\na = 1\n");
	EXPECT_EQ(std::get<Fault>(read(reordered)), Fault::lines_lost);
}

TEST(SettingsRewriteRecord, AFileIsTheRewritesOnlyWhileEachByteIsTheOldOrTheNew)
{
	EXPECT_EQ(judge(from), Standing::from);
	EXPECT_EQ(judge(to), Standing::to);

	// Cut short at every byte of the write, and at every byte of putting the old bytes
	// back after a failed one.
	for (std::size_t k = 0; k < to.size(); ++k) {
		const auto written = to.substr(0, k) + (k < from.size() ? from.substr(k) : "");
		const auto expected = written == from ? Standing::from : Standing::between;
		EXPECT_EQ(judge(written), expected) << "written up to " << k;
		const auto put_back = from.substr(0, std::min(k, from.size())) + to.substr(std::min(k, from.size()));
		EXPECT_EQ(judge(put_back), put_back == to ? Standing::to : Standing::between) << "put back up to " << k;
	}
	// Anything the user or a mod manager writes.
	EXPECT_EQ(judge(""), Standing::changed);
	EXPECT_EQ(judge(from.substr(0, from.size() - 1)), Standing::changed) << "shorter than either";
	EXPECT_EQ(judge(to + "\r\n"), Standing::changed) << "longer than either";
	std::string edited = from;
	edited.replace(edited.find("maybe"), 5, "false");
	EXPECT_EQ(judge(edited), Standing::changed);
	std::string edited_new = to;
	edited_new.replace(edited_new.rfind("true"), 4, "fals");
	EXPECT_EQ(judge(edited_new), Standing::changed);
}

// Once marked as written, the record owns nothing but its new text: the user's file that
// looks like the old one or like a write cut short is the user's.
TEST(SettingsRewriteRecord, AMarkedRecordTakesNoFileButItsNewTextForItsOwn)
{
	auto bytes = SettingsRewrite::record(from, to);
	bytes.replace(0, SettingsRewrite::written_mark.size(), SettingsRewrite::written_mark);
	const auto read_back = read(bytes);
	ASSERT_TRUE(std::holds_alternative<SettingsRewrite::Record>(read_back));
	const auto& record = std::get<SettingsRewrite::Record>(read_back);
	EXPECT_TRUE(record.written);
	EXPECT_FALSE(std::get<SettingsRewrite::Record>(read(SettingsRewrite::record(from, to))).written);

	EXPECT_EQ(SettingsRewrite::judge(record, to), Standing::to);
	EXPECT_EQ(SettingsRewrite::judge(record, from), Standing::changed);
	for (std::size_t k = 1; k < to.size(); ++k) {
		const auto written = to.substr(0, k) + (k < from.size() ? from.substr(k) : "");
		EXPECT_EQ(SettingsRewrite::judge(record, written), Standing::changed) << "written up to " << k;
	}
	// The mark is the first line's length, so that it is written in place.
	EXPECT_EQ(SettingsRewrite::written_mark.size(), std::string_view("Varnhollow settings rewrite\n").size());
}
