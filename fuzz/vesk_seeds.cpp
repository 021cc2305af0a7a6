/*
 * Seed archives: both variants, every member kind, a continuation, writer
 * error trailers, and members that the reader must refuse because they
 * would reach outside its directory.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/vesk_seeds.h"
#include "archive/veskwrite.h"

namespace {

/* One archive being written into memory. */
struct build {
	char	*buf = nullptr;
	size_t	len = 0;
	FILE	*fp;
	struct vwriter w;

	explicit build(int modes)
	{
		fp = open_memstream(&buf, &len);
		if (!fp) abort();
		vw_stream(&w, fp, modes);
		must(vw_header(&w));
	}
	static void must(int rc)
	{
		if (rc != 0) abort();
	}
	void file(const char *path, const std::string &data, int mode)
	{
		must(vw_file(&w, path, data.data(), (uint32_t)data.size(),
		    mode));
	}
	void symlink(const char *path, const char *target)
	{
		must(vw_symlink(&w, path, target, 0777));
	}
	void hardlink(const char *path, const char *target)
	{
		must(vw_hardlink(&w, path, target, 0644));
	}
	void cont(void)
	{
		must(vw_continue(&w));
	}
	void end(int error)
	{
		must(vw_end(&w, error));
	}
	std::string take(unsigned char options)
	{
		if (fclose(fp)) abort();
		std::string s(1, (char)options);
		s.append(buf, len);
		free(buf);
		return (s);
	}
};

}  // namespace

std::vector<vesk_seed>
vesk_seeds(void)
{
	std::vector<vesk_seed> v;
	std::string big(5000, 'x');

	for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
	for (int modes = 0; modes < 2; modes++) {
		unsigned char o = modes ? FV_MODES : 0;
		std::string tag = modes ? "modes" : "plain";

		{	/* every member kind, a nested directory, a long file */
			build b(modes);
			b.file("a/b", "abc", 0644);
			b.file("a/empty", "", 0600);
			b.file("a/c/run", "#!/bin/sh\nexit 0\n", 0755);
			b.file("big", big, 0444);
			b.symlink("a/s", "b");
			b.hardlink("a/h", "a/b");
			b.end(0);
			std::string a = b.take(o);
			v.push_back({ tag + "_kinds_unpack", a });
			a[0] = (char)(o | FV_VERIFY);
			v.push_back({ tag + "_kinds_verify", a });
			a[0] = (char)(o | FV_ECHO | FV_CR);
			v.push_back({ tag + "_kinds_echo_cr", a });
		}
		{	/* a continuation, and no trailer at the very end */
			build b(modes);
			b.file("one", "1\n", 0644);
			b.cont();
			b.file("d/two", "22\n", 0640);
			b.symlink("d/l", "../one");
			v.push_back({ tag + "_continued", b.take(o) });
		}
		{	/* a writer error after a member */
			build b(modes);
			b.file("f", "data", 0644);
			b.end(modes ? 5 : 2);
			v.push_back({ tag + "_error_trailer",
			    b.take(o | FV_QUIET) });
		}
		{	/* the same names twice: files match, links need -f */
			build b(modes);
			b.file("f", "same", 0644);
			b.file("f", "same", 0644);
			b.symlink("l", "x");
			b.symlink("l", "y");
			b.end(0);
			v.push_back({ tag + "_twice_force",
			    b.take(o | FV_FORCE) });
		}
		{	/* members that would leave the directory, one each */
			build b(modes), h(modes), d(modes);
			b.symlink("up", "..");
			b.file("up/escaped", "no", 0644);
			b.end(0);
			v.push_back({ tag + "_escape_through_link", b.take(o) });
			h.hardlink("h", "../canary/keep");
			h.end(0);
			v.push_back({ tag + "_escape_hardlink", h.take(o) });
			d.file("../outside", "no", 0644);
			d.end(0);
			v.push_back({ tag + "_escape_dotdot", d.take(o) });
		}
	}
	{	/* verifying: a link member over a directory met before */
		build b(VW_PLAIN);
		b.file("d/x", "x", 0644);
		b.symlink("d", "..");
		b.file("d/y", "no", 0644);
		b.end(0);
		v.push_back({ "plain_verify_link_over_dir", b.take(FV_VERIFY) });
	}
	{	/* a wrong checksum, accepted only with _QV_ALLOW_BAD_CRC */
		build b(VW_MODES);
		b.file("crc", "abc", 0644);
		b.end(0);
		std::string a = b.take(FV_MODES | FV_BADCRC);
		size_t at = a.find("0038404390");
		if (at == std::string::npos) abort();
		a[at + 9] = '1';
		v.push_back({ "modes_bad_checksum_allowed", a });
	}
	{	/* members read as BAM tuples */
		build b(VW_PLAIN);
		b.file("t", "tuple", 0644);
		b.end(0);
		v.push_back({ "plain_bam", b.take(FV_BAM) });
	}
	return (v);
}
