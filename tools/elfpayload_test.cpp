// The payload section replaced in a small ELF program made here, of each
// class and byte order: the fields that move come out in the file's own
// byte order, whatever the processor that runs the test.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/elfpayload.h"

namespace {

// One kind of ELF file and the offsets of the fields used here.
struct Kind {
	const char *name;
	int wide, msb;
};

const Kind KINDS[] = {
	{ "32-bit little-endian", 0, 0 }, { "32-bit big-endian", 0, 1 },
	{ "64-bit little-endian", 1, 0 }, { "64-bit big-endian", 1, 1 },
};

struct Image {
	Kind k;
	std::vector<unsigned char> b;

	size_t addr() const { return k.wide ? 8 : 4; }
	void set(size_t at, size_t n, uint64_t v) {
		for (size_t i = 0; i < n; i++, v >>= 8) {
			b[k.msb ? at + n - 1 - i : at + i] = (unsigned char)v;
		}
	}
	uint64_t get(size_t at, size_t n) const {
		uint64_t v = 0;
		for (size_t i = 0; i < n; i++) {
			v = v << 8 | b[k.msb ? at + i : at + n - 1 - i];
		}
		return v;
	}
	// file header: phoff, shoff, phnum, shnum, shstrndx
	size_t phoff() const { return k.wide ? 32 : 28; }
	size_t shoff() const { return k.wide ? 40 : 32; }
	size_t ph() const { return k.wide ? 64 : 52; }	// the one header
	size_t phsize() const { return k.wide ? 56 : 32; }
	size_t shsize() const { return k.wide ? 64 : 40; }
	// program header: p_offset, p_filesz, p_memsz
	size_t p_filesz() const { return k.wide ? 32 : 16; }
	size_t p_memsz() const { return k.wide ? 40 : 20; }
	// section header: sh_offset, sh_size
	size_t sh_offset() const { return k.wide ? 24 : 16; }
	size_t sh_size() const { return k.wide ? 32 : 20; }
};

const char NAMES[] = "\0.qvpayload\0.shstrtab\0";
const size_t SEC = 0x100, SECLEN = 48, STR = SEC + SECLEN, SH = 0x180;

// A program of one loaded segment from the file's start to the end of
// .qvpayload, then the section names and the three section headers.
Image
program(const Kind &k)
{
	Image m{ k, std::vector<unsigned char>(SH) };
	m.b.resize(SH + 3 * m.shsize());
	m.b[0] = 0x7f, m.b[1] = 'E', m.b[2] = 'L', m.b[3] = 'F';
	m.b[4] = k.wide ? 2 : 1;
	m.b[5] = k.msb ? 2 : 1;
	m.b[6] = 1;
	m.set(16, 2, 2);			// ET_EXEC
	m.set(18, 2, 22);			// e_machine
	m.set(m.phoff(), m.addr(), m.ph());
	m.set(m.shoff(), m.addr(), SH);
	size_t e = k.wide ? 52 : 40;		// e_ehsize and after
	m.set(e, 2, m.ph());
	m.set(e + 2, 2, m.phsize());
	m.set(e + 4, 2, 1);
	m.set(e + 6, 2, m.shsize());
	m.set(e + 8, 2, 3);
	m.set(e + 10, 2, 2);
	m.set(m.ph(), 4, 1);			// PT_LOAD from offset 0
	m.set(m.ph() + m.p_filesz(), m.addr(), SEC + SECLEN);
	m.set(m.ph() + m.p_memsz(), m.addr(), SEC + SECLEN);
	for (size_t i = 0; i < SECLEN; i++) m.b[SEC + i] = 'h';
	for (size_t i = 0; i < sizeof(NAMES); i++) m.b[STR + i] = NAMES[i];
	size_t s1 = SH + m.shsize(), s2 = SH + 2 * m.shsize();
	m.set(s1, 4, 1);			// .qvpayload, PROGBITS
	m.set(s1 + 4, 4, 1);
	m.set(s1 + m.sh_offset(), m.addr(), SEC);
	m.set(s1 + m.sh_size(), m.addr(), SECLEN);
	m.set(s2, 4, 12);			// .shstrtab, STRTAB
	m.set(s2 + 4, 4, 3);
	m.set(s2 + m.sh_offset(), m.addr(), STR);
	m.set(s2 + m.sh_size(), m.addr(), sizeof(NAMES));
	return m;
}

TEST(ElfPayload, eachClassAndByteOrder)
{
	std::vector<unsigned char> sec(1000);
	for (size_t i = 0; i < sec.size(); i++) sec[i] = (unsigned char)(i * 7);
	for (auto &k : KINDS) {
		SCOPED_TRACE(k.name);
		Image m = program(k);
		const char *why = "";
		EXPECT_EQ(elf_machine(m.b.data(), m.b.size(), &why), 22) << why;
		ASSERT_EQ(elf_check(m.b.data(), m.b.size(), &why), 0) << why;
		elfout out = {};
		ASSERT_EQ(elf_put_payload(m.b.data(), m.b.size(), sec.data(),
		    sec.size(), &out, &why), 0) << why;
		Image o{ k, std::vector<unsigned char>(out.bytes,
		    out.bytes + out.len) };
		free(out.bytes);

		// what followed the section moved past it, by a multiple of 16
		size_t delta = o.b.size() - m.b.size();
		EXPECT_EQ(delta % 16, 0u);
		EXPECT_GE(STR + delta, SEC + sec.size());
		EXPECT_EQ(o.get(o.shoff(), o.addr()), SH + delta);
		EXPECT_TRUE(std::equal(sec.begin(), sec.end(), o.b.begin() + SEC));
		size_t s1 = SH + delta + o.shsize(), s2 = s1 + o.shsize();
		EXPECT_EQ(o.get(s1 + o.sh_offset(), o.addr()), SEC);
		EXPECT_EQ(o.get(s1 + o.sh_size(), o.addr()), sec.size());
		EXPECT_EQ(o.get(s2 + o.sh_offset(), o.addr()), STR + delta);
		EXPECT_EQ(o.get(o.ph() + o.p_filesz(), o.addr()),
		    SEC + sec.size());
		EXPECT_EQ(o.get(o.ph() + o.p_memsz(), o.addr()),
		    SEC + sec.size());
		EXPECT_EQ(std::string((const char *)o.b.data() + STR + delta,
		    sizeof(NAMES)), std::string(NAMES, sizeof(NAMES)));
	}
}

TEST(ElfPayload, notOne)
{
	Image m = program(KINDS[3]);
	const char *why = "";
	std::vector<unsigned char> b = m.b;
	b[5] = 3;
	EXPECT_EQ(elf_machine(b.data(), b.size(), &why), -1);
	EXPECT_STREQ(why, "an ELF file of an unknown byte order");
	b = m.b;
	b[4] = 3;
	EXPECT_EQ(elf_machine(b.data(), b.size(), &why), -1);
	EXPECT_STREQ(why, "an ELF file of an unknown class");
	b = m.b;
	b[0] = 0;
	EXPECT_EQ(elf_check(b.data(), b.size(), &why), -1);
	EXPECT_STREQ(why, "not an ELF file");
}

}  // namespace
