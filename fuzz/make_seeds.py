#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the conversations and files of the unit tests' fixtures, in
the input layout each target documents at its top. Run it again after
changing a layout; files it does not write are left alone: the inputs of
fixed findings live beside the seeds as regression-*.

    fuzz/make_seeds.py
"""
import io
import os
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SEP = b"\n====\n"  # fuzz_support.h: kPartSeparator


def be32(n):
    return struct.pack(">I", n & 0xFFFFFFFF)


def parts(*files):
    return SEP.join(files)


def write(target, seeds):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def wire(lines):
    return b"".join(l + b"\r\n" for l in lines) + b".\r\n"


ARTICLE = wire([b"Path: news.test!not-for-mail", b"Newsgroups: group.a",
                b"Subject: s", b"Message-ID: <id.1@x>", b"", b"..body 1", b"x."])


def overview(n, size=100):
    n = str(n).encode()
    return (n + b"\tSubject " + n + b"\tme\tdate\t<id." + n + b"@x>\t\t" + str(size).encode() +
            b"\t5\tXref: x group.a:" + n)


def main():
    write("fuzz_numbers", {
        "code": b"480 Authentication required",
        "tab": b"211\t3\t1\t3 group.a",
        "fraction": b"  -12.5 rest",
        "half_odd": b"3.5000001",
        "huge": b"99999999999 huge",
        "limit": b"-2147483648,2147483647",
        "blanks": b" 1 2\t3\n4.6",
        "color": b"7,0,0,7",
    })

    write("fuzz_reply_lines", {
        "greeting": b"200 news.test ready\r\n",
        "auth": b"381 Enter password\r\n281 ok\r\n",
        "cr_inside": b"2\r00 odd\r\r\n205 bye\r\n",
        "long_line": b"224 x\r\n" + b"o" * 2048 + b"\r\n" + b"p" * 2050 + b"\n.\r\n",
        "unended": b"211 3 1 3 g\r\n211 no end",
        "controls": b"200 \x1b[2J\x07\x00\x7f\r\n",
    })

    xover_group = (b"211 10 100 500 group.a\r\n224 overview follows\r\n" +
                   b"".join(overview(n) + b"\r\n" for n in (491, 492, 493)) + b".\r\n" +
                   b"".join(b"220 " + str(n).encode() + b" <id." + str(n).encode() +
                            b"@x> article\r\n" + ARTICLE for n in (491, 492, 493)))
    lookup_group = (b"211 3 1 3 group.a\r\n223 1 <1@x>\r\n220 1 <1@x> article\r\n" + ARTICLE +
                    b"223 2 <2@x>\r\n220 2 <2@x> article\r\n" + ARTICLE + b"421 no next\r\n")
    write("fuzz_group_fetch", {
        "xover": b"\x0a" + b"group.a\n" + xover_group,
        "xover_dupes": b"\x0a" + b"group.a 490\n" + xover_group.replace(b"<id.492@x>", b"<id.491@x>"),
        "xover_header_only": b"\x04" + b"group.a\n" + xover_group,
        "xover_too_long": b"\x22" + b"group.a\n" + xover_group.replace(b"\t100\t", b"\t99999\t"),
        "xover_refused": b"\x0a" + b"group.a\n211 3 1 3 group.a\r\n423 none\r\n",
        "xover_not_supported": b"\x00" + b"group.a 2\n211 3 1 3 group.a\r\n500 what?\r\n",
        "lookup": b"\x09" + b"group.a 0\n" + lookup_group,
        "lookup_spool": b"\x19" + b"group.a\n" + lookup_group,
        "no_group": b"\x00" + b"no.such\n411 no such group\r\n",
    })

    write("fuzz_overview", {
        "lines": b"\x00" + b"\n".join(overview(n) for n in range(1, 6)),
        "crosspost": b"\x00" + b"\n".join([overview(1), overview(2), overview(1), b"3\ts\tf\td\t\t\t1"]),
        "odd_ids": b"\x00" + b"1\ts\tf\td\t<a>\n2\ts\tf\td\t<a>x\n3\ts\tf\td\tq\n4\t\t\t\t",
        "fills": b"\x00" + b"\n".join(b"%d\ts\tf\td\t<%d.%s@x>" % (n, n, b"y" * 40)
                                       for n in range(60)),
    })

    write("fuzz_article", {
        "batch": b"\x00" + ARTICLE + wire([b"Subject: two", b"", b"body"]),
        "override": b"\x02" + wire([b"Newsgroups:    a.b,c.d", b"Subject: x", b"",
                                    b"Newsgroups: body"]),
        "spool": b"\x01" + ARTICLE + b"Subject: half\r\n\r\nhalf a bo",
        "spool_override": b"\x03" + ARTICLE,
        "dots": b"\x00" + wire([b"Subject: dots", b"", b"..", b"...x", b".x", b"end"]),
        "long_line": b"\x00" + wire([b"Subject: l", b"", b"." + b"l" * 2047, b"m" * 4096]),
        "blank_groups": b"\x02" + wire([b"Newsgroups: " + b" " * 3000 + b"a.b", b"", b"x"]),
    })

    fetcher_header = b"#! rnews 6" + b" " * 21 + b"\n"
    write("fuzz_batch_repair", {
        "sound": b"\x01" + fetcher_header + b"old a\n" + b"#! rnews 2" + b" " * 21 + b"\nb\n",
        "reserved": b"\x01" + fetcher_header + b"old a\n" + b" " * 31 + b"\nhalf",
        "short": b"\x01" + fetcher_header + b"old",
        "foreign": b"\x01" + b"From somebody\n\nmail",
        "built_reserved": b"\x00" + parts(b"one\n", b"two\n", b"half"),
        "built_count": b"\x02" + parts(b"one\n", b"short"),
        "built_half_header": b"\x04" + parts(b"one\n", b"x" * 20),
        "built_sound": b"\x06" + parts(b"one\n", b"two\n", b"three\n"),
    })

    write("fuzz_config", {
        "keys": (b" my_ip=10.9.9.9\r\nMY_IP=10.0.0.2  # the PC\r\nmy_ip=10.0.0.3\r\n"
                 b"popuser=\"joe{35}1\"\n$T_MAX: 600\r\n$T_MAX: 1200\r\n"),
        "escape_above": b"popuser=a{999}\r\n",
        "network": (b"my_ip=10.0.0.2\r\n$com_int=7f\r\n$tick=1000\r\nsockdelay=30\r\n"
                    b"color 7,1,0,7\r\nstatusline on\r\n"),
        "mail": (b"domainslist=example.org\r\npopserver=pop\r\npopuser=joe\r\nka9q=nos\r\n"
                 b"idbuffer=16\r\n"),
        "subscription": (b"$server: news.test\r\n$MSG_ID: 1\r\n$MSG_DATE: 0\r\n"
                         b"$X-MAILER: Tavrin\r\n$KEEP_BUF: 0\r\n$XOVER: 1\r\n$CMD_STACK: 4\r\n"
                         b"$T_MAX: 0\r\n$No_Posting: 0\r\n$user: u\r\n$pass: {112,119}\r\n"),
        "bad_numbers": b"sockdelay=9999\r\nidbuffer=0\r\n$tick=99999999999\r\ncolor 1,2\r\n",
        "no_line_end": b"my_ip=\"1.2.3.4\"",
    })

    write("fuzz_raw_lines", {
        "lines": b"\x05" + b"Subject: s\nFrom: a@b\r\n\nbody\nlast",
        "cr_at_window": b"\x10" + b"x" * 255 + b"\r\n" + b"y" * 255 + b"\rz\n",
        "long": b"\x7f" + b"References: " + b"r" * 600 + b"\r\n\r\n",
        "crs": b"\x01" + b"\r\r\n\r\n\r",
    })

    write("fuzz_posting", {
        "plain": b"\x03" + b"Newsgroups: a.b\nSubject: s\n\nline 1\nlast",
        "header_only": b"\x03" + b"Newsgroups: a.b\nSubject: s\n",
        "dots": b"\x03" + b"Subject: s\n\n.\n..x\nx.\n.\n",
        "rewrites": (b"\x00" + b"Path:\npath:   \nPATH: x!y\nMessage-ID: <a@b>\nDate: Mon\n"
                     b"x-mailer:   Reader 2  \nfrom: a@b.c\n\nb\n"),
        "via": b"\x07" + b"X-MAILER: Reader 2\n\nb\n",
        "gateway": b"\x17" + b"X-Mailer: Reader 2\n\nb\n",
        "dash": b"\x0b" + b"Subject: s\n\nb\n",
        "long_lines": (b"\x03" + b"References: " + b"r" * 288 + b"\nX-Long: " + b"l" * 248 +
                       b"\nSubject: s\n\n" + b"a" * 256 + b".b\n.\n"),
        "cr_inside": b"\x03" + b"Subject: a\rb\n\nc\rd\n",
        "message_id_kept": b"\x01" + b"Message-ID: <a@b>\nSubject: s\n\nbody\r\n",
    })

    rc = (b"$server: news.test\r\n$xover: 1\r\n$cmd_stack: 2\r\n# a comment  \r\n"
          b"  $debug: 0  \r\n$MAX_LEN: 30000\r\n$max_article: 7\n$New_Max: 2.5\r\n"
          b"$msg_max: -9\r\n$rescan: 20\r\ngroup.one 5 trailing text\r\n\r\ngroup.two\r\n"
          b"$XHDR subject 1-10 > xhdr.out\r\n$LIST ACTIVE.TIMES\r\n$GROUP nosuch\r\n")
    write("fuzz_subscription_walk", {
        "directives": parts(rc, b"", b"!new_groups:261222 101500\r\nold.group 1 1 y\r\n"),
        "first_run": parts(b"$server: news.test\r\ngroup.one\r\n", b"", b""),
        "lookup": parts(b"$server: news.test\r\n$xover: 0\r\n$cmd_stack: 1\r\na.b 1\r\nc.d\r\n",
                        b"", b"!new_groups:261222 101500\r\n"),
        "by_message_id": parts(b"$server: news.test\r\n$xover: 1\r\ngroup.a\r\n",
                               b"<a@b> c@d\r\n<e@f>\r\n\r\n<not@read>\r\n",
                               b"!new_groups:261222 101500\r\n"),
        "header_only": parts(b"$server: news.test\r\n$xover: 1\r\n$get_hdr: 1\rgroup.a\rgroup.b",
                             b"", b"!new_groups:261222 101500\r\n"),
        "login": parts(b"$server: news.test\r\n$user: joe\r\n$pass: s3cret\r\ngroup.a\r\n", b"",
                       b"!new_groups:261222 101500\r\n"),
        "empty": b"",
        "no_server": parts(b"group.a\r\n", b"", b""),
        "status_line": parts(b"$server: news.test\r\n$xover: 1\r\ngroup.a\r\n", b"",
                             b"!new_groups:261222 101500\r\n",
                             b"statusline on\r\ncolor 7,1,0,7\r\n$tick=1000\r\n"),
        "local_spool": parts(b"$server: news.test\r\n$xover: 1\r\ngroup.a\r\nlocal.x\r\n",
                             b"<a@b>\r\n", b"!new_groups:261222 101500\r\n", b"ka9q=nos\r\n"),
    })

    batch = b"#! rnews 5\nabcde#! rnews 3\r\nxyz"
    mail = b"From joe@example.org\nSubject: x\n\nbody\n"
    packet = be32(3) + b"abc" + be32(1) + b"d"
    write("fuzz_split", {
        "ar_batch": b"\x00" + batch,
        "ar_blanks": b"\x00" + b"#! rnews      5      \r\nabcde#!batch 2\nfg",
        "ar_mail": b"\x00" + mail,
        "ar_count_beyond": b"\x00" + b"#! rnews 10\nabcd",
        "ar_negative": b"\x00" + b"#! rnews -3\nline\n",
        "ar_too_small": b"\x00" + b"#! rnews 2\nabcd\n#! rnews 1\nx",
        "ar_huge_count": b"\x00" + b"#! rnews 2147483647\nab",
        "bn_packet": b"\x01" + packet,
        "bm_packet": b"\x02" + packet + b"\x00\x00\x00",
        "bn_negative": b"\x01" + be32(0x80000000) + be32(1) + b"d",
        "bm_beyond": b"\x02" + be32(5) + b"ab",
        "built_ar": b"\x04" + parts(b"one\n", b"", b"#! rnews 3\nnot a frame", b"last"),
        "built_ar_fetcher": b"\x0c" + parts(b"one\n", b"two\r\n"),
        "built_ar_crlf": b"\x14" + parts(b"one\n", b"two\r\n"),
        "built_ar_glued": b"\x1c" + parts(b"one\n", b"two\r\n"),
        "built_bn": b"\x05" + parts(b"one", b"L" * 5000, b""),
        "built_bm": b"\x06" + parts(b"one", b"two"),
        "round_trip_mr": b"\x03" + parts(b"joe@example.org\nSubject: x\n\nbody\n", b"x"),
        "round_trip_ms": b"\x0b" + parts(b"joe@example.org\nSubject: x\n\nbody\n", b"x"),
    })

    write("fuzz_replies", {
        "all": parts(b"r1\tmn\tB\nR2\tmn\tu\nr3\tmail\tb\n", b""),
        "crlf_and_others": parts(b"r1\tx\tBn\r\nnews\tx\tuN\r\nfz\tx\tZ\r\n\r\nmissing\tx\tu\n",
                                 b"#! rnews 2\nfz"),
        "corrupt_cr": parts(b"r1\tx\tB\rr3\tx\tb\n", b""),
        "leading_out": parts(b"..\\secret\tx\tu\n../r1\tx\tB\nsub/y\tx\tu\nc:x\tx\tu\n", b""),
        "no_tab": parts(b"r1 B\n", b""),
        "fuzzed_reply": parts(b"fz\tnews\tBN\n", be32(2) + b"ab" + be32(7) + b"xy"),
        "empty": b"",
    })

    write("fuzz_charset", {
        "text": b"A: 1\nLEN: 5\n\nabcde",
        "charset_any_case": b"x-Charset: koi8-r\nLEN: 3\n\nabc",
        "binary": b"LEN: 2\ntyp:  bin \n\nab",
        "no_such_lines": b"TYP: BINARY\nTYP:BIN\nLEN:5\nLEN: 1\n\nab",
        "no_body": b"LEN: 0\n\nA: 1\n\n",
        "later_len": b"LEN: 99\nLEN: 2\n\nab",
        "already": b"LEN: 4\r\nX-CHARSET: ISO-8859-1\r\n\r\nab\r\n",
        "two_messages": b"LEN: 5\n\n\n\r\x00\n\rLEN: 1\nX: y\n\nz",
        "short_body": b"LEN: 6\n\nabc",
        "unended_block": b"A: 1\nB: 2",
        "trailing_bytes": b"LEN: 1\n\naxyz",
        "too_large": b"LEN: 1\n\naLEN: 4294967296\n\n",
        "long_line": b"Subject: " + b"s" * 3000 + b"\nLEN: 1\n\nx",
    })

    def local_article(mid, path=b"here!not-for-mail"):
        return (b"Path: " + path + b"\r\nNewsgroups: a.b\r\nSubject: s\r\nMessage-ID: " + mid +
                b"\r\n\r\nbody\r\n")
    write("fuzz_local_spool", {
        "queue": parts(b"a.b 00003 00001 y\r\nmisc.test 00000 00001 y\r\n",
                       b"a.b ka9q/news/1 261201 080000\r\nb.c ka9q/news/2 261201 080000\r\n",
                       b"3\r\n", local_article(b"<mine@home.test>"),
                       local_article(b"<far@far.test>", b"srv!far!not-for-mail")),
        "crosspost": parts(b"a.b 00003 00001 y\r\n",
                           b"a.b ka9q/news/1 261201 080000\r\nb.c ka9q/news/2 261201 080000\r\n",
                           b"3\r\n", local_article(b"<two@here>"), local_article(b"<two@here>")),
        "bad_pointer": parts(b"a.b 00003 00001 y\r\n", b"a.b ka9q/news/1 261201 080000\r\n",
                             b"x3\r\n", b"", b""),
        "missing_directory": parts(b"", b"a.b nowhere 261201 080000\r\nlonely\r\n", b"", b"", b""),
        "known_group": parts(b"misc.test 00007 00001 y\r\n",
                             b"misc.test ka9q/news/1 261201 080000\r\n", b"7\r\n",
                             b"Subject: no id\r\n\r\nb\r\n", b""),
        "empty": b"",
    })

    def raw_deflate(text, flushes):
        z = zlib.compressobj(6, zlib.DEFLATED, -15)
        out = b""
        for piece in flushes(text):
            out += z.compress(piece) + z.flush(zlib.Z_SYNC_FLUSH)
        return out
    replies = b"200 ready\r\n" + xover_group
    write("fuzz_deflate", {
        "round_trip": b"\x01" + replies,
        "round_trip_lines": b"\x03" + b"".join(b"line %d\r\n" % n for n in range(200)),
        "stream": b"\x00" + raw_deflate(replies, lambda t: [t[:40], t[40:]]),
        "stream_lines": b"\x00" + raw_deflate(b"205 bye\r\n" * 50, lambda t: [t]),
        "stream_end": b"\x00" + zlib.compressobj(6, zlib.DEFLATED, -15).compress(b"x") +
                      b"\x03\x00",
        "not_deflate": b"\x00" + b"200 plain text, not compressed\r\n",
    })

    sep = b"\n====\n"
    lines = b"\n".join([overview(1), overview(2, 90000),
                        b"3\tBUY NOW\tspam@spam.example\tThu, 24 Dec 2026 10:00:00 +0100\t<3@x>"
                        b"\t\t10\t200\tXref: h a.b:3 c.d:4 e.f:5",
                        b"4\t" + b"a" * 60 + b"b\tf\t1 Jan 70 00:00 EST\t<4@x>"])
    write("fuzz_kill_file", {
        "rules": b"# r\nSubject: buy now\ncase From: ^Spam\n[a.*,!a.c]\nLines > 100\n"
                 b"Bytes < 20\nAge > 3\nGroups = 3\nXref: c\\.d\n" + sep + lines,
        "backtracking": b"Subject: ^(a|aa)+$\n" + sep + lines,
        "faults": b"Subject: (\nFoo: x\nLines > 99999999999\n[a.b\n[a,,b]\nLines: 3\n" +
                  sep + lines + sep + b"x.y",
        # Lone CR and CR LF line ends; numbers past 64 bits; lines cut short.
        "line_ends": b"Subject: x\rFoo: y\r\rLines < 5\r\nReferences: ^$\rBytes > 1\n" + sep +
                     b"5\ts\tf\td\t<5@x>\t\t99999999999999999999\t9223372036854775808\n"
                     b"6\ts\tf\td\t<6@x>\n7",
    })


    # fuzz_reply_archive: one flag byte (bit 0: qr, else sr), then news.rep.
    follow_up = (b"From: r@example.net\nSubject: Re: x\nNewsgroups: misc.test\n"
                 b"References: <a@x>\n\nYes.")
    answer = b"From: r@example.net\nTo: c@example.org\nSubject: Re: y\n\nNo."
    good = [("REPLIES", b"R0000000\tnews\tBn\nR0000001\tmail\tbn\n"),
            ("R0000000.MSG", be32(len(follow_up)) + follow_up),
            ("R0000001.MSG", be32(len(answer)) + answer)]
    write("fuzz_reply_archive", {
        "qr": b"\x01" + zip_of(good),
        "sr_stored": b"\x00" + zip_of(good, zipfile.ZIP_STORED),
        "rnews_reply": b"\x01" + zip_of([("REPLIES", b"R1\tnews\tun\n"),
                                         ("R1.MSG", b"#! rnews 3\nabc")]),
        "paths": b"\x01" + zip_of(good + [("../x", b"out"), ("/abs", b"out")]),
        "cut_short": b"\x00" + zip_of([good[0], good[1], ("R0000001.MSG", be32(99) + answer)]),
        "missing_member": b"\x01" + zip_of(good[:2]),
    })


def zip_of(members, method=None):
    """A zip archive of (name, bytes), with fixed dates so the seeds stay
    the same from run to run."""
    method = zipfile.ZIP_DEFLATED if method is None else method
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as z:
        for name, body in members:
            z.writestr(zipfile.ZipInfo(name), body, method)
    return data.getvalue()


if __name__ == "__main__":
    main()
