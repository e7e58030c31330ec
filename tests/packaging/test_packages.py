"""The package definitions of packaging/, built as their build systems build them, offline.

None of Buildroot, Yocto or OpenWrt can be fetched here, so each case runs CMake with the
arguments that system's CMake support passes (its own toolchain file stood in for by ours for
armhf, none for the host), plus the options the package file itself gives, read from that file;
then installs into a staging DESTDIR and checks the tree: the program (and onvif.cgi when selected)
in the CGI folder the package names, the page when it is selected, modes, not stripped (each system strips by itself, Yocto
refuses a binary stripped before it), and only the C library needed at run time. An option that
a package passes and CMakeLists.txt no longer knows fails the case, as does a wrong path.
"""

from __future__ import annotations

import json
import os
import re
import shlex
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
PACKAGING = REPO / "packaging"
TOOLCHAIN = REPO / "cmake" / "arm-linux-gnueabihf.cmake"
SYSROOT = Path(os.environ.get("ARMHF_SYSROOT", REPO / "build" / "sysroot-armhf"))

# --- reading the package files ---


def logical_lines(text: str) -> list[str]:
    """Lines with their backslash continuations joined and comments dropped."""
    joined = re.sub(r"\\\n", " ", text)
    return [line for line in joined.splitlines() if not line.lstrip().startswith("#")]


def make_options(path: Path, variable: str, config: dict[str, str]) -> tuple[list[str], dict]:
    """The words a Makefile fragment assigns to variable, with ifeq/else/endif on config
    symbols, $(call qstrip,$(X)) and $(X) expanded. Also returns the plain assignments."""
    values: dict[str, str] = dict(config)
    words: list[str] = []
    taking = [True]
    for line in logical_lines(path.read_text()):
        stripped = line.strip()
        test = re.fullmatch(r"ifeq \(\$\((\w+)\),(\w*)\)", stripped)
        if test:
            taking.append(taking[-1] and values.get(test.group(1), "") == test.group(2))
            continue
        if stripped == "else":
            taking[-1] = not taking[-1] and taking[-2]
            continue
        if stripped == "endif":
            taking.pop()
            continue
        if not taking[-1] or stripped.startswith(("define ", "endef", "$(", "include ")):
            continue
        found = re.fullmatch(r"([\w.-]+)\s*(\+=|:=|\?=|=)\s*(.*)", stripped)
        if not found:
            continue
        name, op, value = found.groups()

        def expand(text: str) -> str:
            text = re.sub(r"\$\(call qstrip,\$\((\w+)\)\)", lambda m: values[m.group(1)].strip('"'),
                          text)
            return re.sub(r"\$\((\w+)\)", lambda m: values.get(m.group(1), ""), text)

        value = expand(value)
        if name == variable:
            words = words + shlex.split(value) if op == "+=" else shlex.split(value)
        values[name] = (values.get(name, "") + " " + value).strip() if op == "+=" else value
    return words, values


def kconfig_defaults(text: str) -> dict[str, str]:
    """config NAME ... default VALUE pairs of a Kconfig text (bools without one are "n")."""
    defaults: dict[str, str] = {}
    name = None
    for line in text.splitlines():
        found = re.match(r"\s*config (\w+)", line)
        if found:
            name = found.group(1)
            defaults[name] = "n"
            continue
        found = re.match(r"\s*default (.+)", line)
        if found and name:
            defaults[name] = found.group(1).strip().strip('"')
    return defaults


def bitbake_values(text: str) -> dict[str, str]:
    """NAME = "value" and NAME ?= "value" assignments of a recipe, ${X} expanded."""
    values: dict[str, str] = {}
    for line in logical_lines(text):
        found = re.fullmatch(r"\s*([\w:${}\[\]]+)\s*(\?\?=|\?=|=)\s*\"(.*)\"\s*", line)
        if not found:
            continue
        name, op, value = found.groups()
        if op != "=" and name in values:
            continue
        values[name] = re.sub(r"\$\{(\w+)\}", lambda m: values.get(m.group(1), m.group(0)), value)
    return values


# --- how each system runs CMake ---


@dataclass
class Build:
    configure: list[str]  # the system's own arguments, before the package's
    options: list[str]  # the package file's
    generator: str
    env: dict[str, str]
    cgi_dir: str
    page_dir: str | None  # None: the page is not selected
    onvif: bool  # onvif.cgi selected
    # With onvif.cgi: onvif-discovery's service files, by kind, where the system's init wants them.
    services: dict[str, str]
    # With the page: the web server's service files, by kind, where the system's init wants them.
    web_services: dict[str, str]


def buildroot(page: bool) -> Build:
    folder = PACKAGING / "buildroot" / "package" / "sensor-cgi"
    config = kconfig_defaults((folder / "Config.in").read_text())
    config["BR2_PACKAGE_SENSOR_CGI_PAGE"] = "y" if page else "n"
    config["BR2_PACKAGE_SENSOR_CGI_ONVIF"] = "y" if page else "n"
    options, values = make_options(folder / "sensor-cgi.mk", "SENSOR_CGI_CONF_OPTS", config)
    wanted = {"host-pkgconf", "libevent"} | ({"expat", "nettle"} if page else set())
    assert set(values["SENSOR_CGI_DEPENDENCIES"].split()) == wanted
    if page:
        kconfig = (folder / "Config.in").read_text()
        assert "select BR2_PACKAGE_EXPAT" in kconfig and "select BR2_PACKAGE_NETTLE" in kconfig
    # pkg-cmake.mk, for a build without BR2_ENABLE_RUNTIME_DEBUG; its toolchain file clears the
    # build types' own optimisation flags and brings the target's CFLAGS.
    configure = ["-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_INSTALL_PREFIX=/usr",
                 "-DCMAKE_COLOR_MAKEFILE=OFF", "-DBUILD_DOC=OFF", "-DBUILD_DOCS=OFF",
                 "-DBUILD_EXAMPLE=OFF", "-DBUILD_EXAMPLES=OFF", "-DBUILD_TEST=OFF",
                 "-DBUILD_TESTS=OFF", "-DBUILD_TESTING=OFF", "-DBUILD_SHARED_LIBS=ON",
                 "-DCMAKE_C_FLAGS_RELEASE=-DNDEBUG", "-DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG"]
    return Build(configure, options, "Unix Makefiles", {"CFLAGS": "-O2", "CXXFLAGS": "-O2"},
                 config["BR2_PACKAGE_SENSOR_CGI_CGI_DIR"],
                 config["BR2_PACKAGE_SENSOR_CGI_PAGE_DIR"] if page else None, page,
                 {"sysv": "/etc/init.d/S60onvif-discovery",
                  "systemd": "/usr/lib/systemd/system/onvif-discovery.service"},
                 {"sysv": "/etc/init.d/S50sensor-web",
                  "systemd": "/usr/lib/systemd/system/sensor-web.service"})


def yocto(page: bool) -> Build:
    recipe = (PACKAGING / "yocto" / "sensor-cgi_1.0.0.bb").read_text()
    # The folders bitbake.conf gives for an image with usrmerge.
    values = bitbake_values(recipe.replace("${systemd_system_unitdir}", "/usr/lib/systemd/system")
                            .replace("${sysconfdir}", "/etc"))
    assert re.search(r"^inherit .*\bcmake\b.*\bpkgconfig\b", recipe, re.M)
    assert re.search(r"^inherit .*\bsystemd\b.*\bupdate-rc\.d\b", recipe, re.M)
    assert values["INITSCRIPT_NAME"] == "onvif-discovery"
    assert values["DEPENDS"] == "libevent"
    options = shlex.split(values["EXTRA_OECMAKE"])
    on, off, _, runtime = values["PACKAGECONFIG[page]"].split(",")
    assert set(runtime.split()) == {"lighttpd", "lighttpd-module-openssl", "openssl-bin"}
    assert re.search(r"^inherit .*\buseradd\b", recipe, re.M)
    assert "--user-group sensorweb" in values["USERADD_PARAM:${PN}"]
    options += shlex.split(on if page else off)
    on, off, depends = values["PACKAGECONFIG[onvif]"].split(",")
    assert depends == "expat nettle"
    options += shlex.split(on if page else off)
    # cmake.bbclass: no build type; the flags come from the environment, debug information
    # included, which the packaging splits off after the install.
    configure = ["-DCMAKE_INSTALL_PREFIX:PATH=/usr", "-DCMAKE_INSTALL_BINDIR:PATH=bin",
                 "-DCMAKE_INSTALL_SBINDIR:PATH=sbin", "-DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec",
                 "-DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc", "-DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var",
                 "-DCMAKE_INSTALL_LIBDIR:PATH=lib", "-DCMAKE_INSTALL_INCLUDEDIR:PATH=include",
                 "-DCMAKE_INSTALL_DATAROOTDIR:PATH=share", "-DCMAKE_INSTALL_SO_NO_EXE=0",
                 "-DCMAKE_NO_SYSTEM_FROM_IMPORTED=1", "-DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON",
                 "-DFETCHCONTENT_FULLY_DISCONNECTED=ON", "-DCMAKE_EXPORT_COMPILE_COMMANDS:BOOL=ON",
                 "-Wno-dev"]
    flags = "-O2 -pipe -g -feliminate-unused-debug-types"
    return Build(configure, options, "Ninja", {"CFLAGS": flags, "CXXFLAGS": flags},
                 values["SENSOR_CGI_DIR"], values["SENSOR_PAGE_DIR"] if page else None, page,
                 {"sysv": "/etc/init.d/onvif-discovery",
                  "systemd": "/usr/lib/systemd/system/onvif-discovery.service"},
                 {"sysv": "/etc/init.d/sensor-web",
                  "systemd": "/usr/lib/systemd/system/sensor-web.service"})


def openwrt(page: bool) -> Build:
    makefile = PACKAGING / "openwrt" / "sensor-cgi" / "Makefile"
    text = makefile.read_text()
    assert "include $(INCLUDE_DIR)/cmake.mk" in text
    assert re.search(r"^\s*DEPENDS:=\+libevent2-core \+SENSOR_CGI_ONVIF:libexpat "
                     r"\+SENSOR_CGI_ONVIF:libnettle \\\n\s*\+SENSOR_CGI_PAGE:lighttpd "
                     r"\+SENSOR_CGI_PAGE:lighttpd-mod-openssl \+SENSOR_CGI_PAGE:openssl-util\s*$",
                     text, re.M)
    assert re.search(r"^\s*USERID:=sensorweb=\d+:sensorweb=\d+$", text, re.M)
    config = {"CONFIG_SENSOR_CGI_PAGE": "y" if page else "", "CONFIG_SENSOR_CGI_ONVIF": "y" if page else ""}
    options, values = make_options(makefile, "CMAKE_OPTIONS", config)
    # cmake.mk: a Release build whose flags come from the environment; it strips by itself. Its
    # --no-warn-unused-cli is left out, so that an option CMakeLists.txt lost shows.
    configure = ["-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_C_FLAGS_RELEASE=-DNDEBUG",
                 "-DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG", "-DCMAKE_STRIP=:",
                 "-DCMAKE_INSTALL_PREFIX=/usr", "-DCMAKE_SKIP_RPATH=TRUE",
                 "-DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=TRUE",
                 "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=FALSE"]
    flags = "-Os -pipe"
    return Build(configure, options, "Ninja", {"CFLAGS": flags, "CXXFLAGS": flags},
                 values["SENSOR_CGI_DIR"], values["SENSOR_PAGE_DIR"] if page else None, page,
                 {"procd": "/etc/init.d/onvif-discovery"}, {"procd": "/etc/init.d/sensor-web"})


SYSTEMS = {"buildroot": buildroot, "yocto": yocto, "openwrt": openwrt}
# With every option selected (the page and onvif.cgi), for both targets; and with none.
CASES = [(system, target, True) for system in SYSTEMS for target in ("host", "armhf")]
CASES += [(system, "host", False) for system in SYSTEMS]


def run(command: list[str], **kwargs) -> str:
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    assert done.returncode == 0, f"{shlex.join(command)}\n{done.stdout}\n{done.stderr}"
    return done.stdout + done.stderr


def readelf_of(target: str) -> str:
    return "arm-linux-gnueabihf-readelf" if target == "armhf" else "readelf"


def camera_json_step(kind: str, text: str, staged_facts: Path, written: Path) -> str:
    """The service file's camera.json step as a shell text, with the staged camera-facts and the
    given camera.json in place of the installed paths."""
    if kind == "systemd":
        step = re.search(r"^ExecStartPre=-\+/bin/sh -c '(.*)'$", text, re.M).group(1).replace("$$", "$")
        return re.sub(r"FACTS=\S+ JSON=\S*", f"FACTS={staged_facts} JSON={written}", step)
    function = re.search(r"^camera_json\(\) \{\n.*?^\}\n", text, re.M | re.S).group(0)
    return f"CAMERA_FACTS={staged_facts}\nCAMERA_JSON={written}\n{function}camera_json\n"


def check_services(services: dict[str, Path], page_dir: str | None, staged_facts: Path | None,
                   scratch: Path) -> None:
    """Each service file starts the installed responder as an unprivileged user, and stops it with
    SIGTERM, on which it says Bye; with the page, it first has camera-facts write camera.json
    beside settings.json, as root, whole or not at all, and the responder starts either way. The
    step is run with the staged camera-facts where it runs here (staged_facts)."""
    program = "/usr/sbin/onvif-discovery"
    facts = "/usr/sbin/camera-facts"
    for kind, path in services.items():
        text = path.read_text()
        written = f"{page_dir}/camera.json" if page_dir else ""
        if kind == "systemd":
            step = re.search(r"^ExecStartPre=-\+/bin/sh -c '(.*)'$", text, re.M)
            assert step and f"FACTS={facts} JSON={written} " in step.group(1), text
        else:
            assert f"CAMERA_FACTS={facts}\n" in text and f"CAMERA_JSON={written}\n" in text, text
            assert re.search(r"^\s*camera_json$", text, re.M), text
        if staged_facts is not None and page_dir:
            target = scratch / f"{kind}-camera.json"
            step = camera_json_step(kind, text, staged_facts, target)
            options = "--onvif-path /onvif/device_service --user admin"
            subprocess.run(["sh", "-c", step], check=True, env=dict(os.environ, CAMERA_FACTS_OPTIONS=options))
            assert json.loads(target.read_text())["onvif"]["users"] == ["admin"], kind
            assert target.stat().st_mode & 0o777 == 0o644, kind
            os.chmod(target, 0o600)
            subprocess.run(["sh", "-c", step], env=dict(os.environ, CAMERA_FACTS_OPTIONS="--no-such-option"))
            assert target.stat().st_mode & 0o777 == 0o600, "a failed run must leave camera.json as it was"
            assert not target.with_name(target.name + ".new").exists()
        if kind == "systemd":
            assert f"ExecStart={program}\n" in text
            assert "DynamicUser=yes" in text and "KillSignal=SIGTERM" in text
        elif kind == "sysv":
            assert text.startswith("#!/bin/sh\n") and f"DAEMON={program}\n" in text
            assert '-u "$ONVIF_DISCOVERY_USER"' in text and "ONVIF_DISCOVERY_USER=nobody" in text
            assert "-s TERM" in text
        else:
            assert text.startswith("#!/bin/sh /etc/rc.common\n") and "USE_PROCD=1" in text
            assert f"procd_set_param command {program} -u nobody" in text


def check_web_services(staging: Path, servers: Path, page_dir: Path, build: Build) -> None:
    """One document root holds the page and cgi-bin/ with both programs, and the one settings
    file names it and the web user; every user line names that user; each service file runs the
    boot steps, then the installed configuration."""
    installed_root = "/" + str(page_dir.relative_to(staging))
    assert below_root(staging, build.cgi_dir) == page_dir / "cgi-bin"
    settings = (servers / "lighttpd-settings.conf").read_text()
    assert f'var.web_root = "{installed_root}"\n' in settings
    assert 'var.web_user = "sensorweb"\n' in settings
    assert 'var.web_group = "sensorweb"\n' in settings
    stunnel = (servers / "stunnel.conf").read_text()
    assert "\nsetuid = sensorweb\nsetgid = sensorweb\n" in stunnel
    tmpfiles = (servers / "onvif-tmpfiles.conf").read_text()
    assert "\nd /tmp/onvif :0700 :sensorweb :sensorweb -\n" in tmpfiles
    boot = (staging / "usr/sbin/sensor-web-boot").read_text()
    assert "ONVIF_FOLDER=/usr/share/sensor-cgi/servers/onvif-folder\n" in boot
    for kind, path in build.web_services.items():
        text = (staging / path.lstrip("/")).read_text()
        if kind == "systemd":
            assert "ExecStartPre=-/usr/sbin/sensor-web-boot\n" in text, text
            started = ("ExecStart=/usr/sbin/lighttpd -D -f "
                       "/usr/share/sensor-cgi/servers/lighttpd.conf\n")
            assert started in text, text
            sysusers = (staging / "usr/lib/sysusers.d/sensor-cgi.conf").read_text()
            assert re.search(r"^u sensorweb - ", sysusers, re.M), sysusers
        else:
            assert "/usr/sbin/sensor-web-boot" in text
            assert "-D -f /usr/share/sensor-cgi/servers/lighttpd.conf" in text or \
                '-D -f "$SERVERS/lighttpd.conf"' in text, text


def below_root(staging: Path, folder: str) -> Path:
    return staging / (folder.lstrip("/") if folder.startswith("/") else f"usr/{folder}")


@pytest.mark.parametrize("system,target,page", CASES,
                         ids=[f"{s}-{t}-{'page' if p else 'no-page'}" for s, t, p in CASES])
def test_package_installs_as_its_build_system_expects(system, target, page, tmp_path):
    build = SYSTEMS[system](page)
    env = dict(os.environ, **build.env)
    configure = ["cmake", "-S", str(REPO), "-B", str(tmp_path / "build"), "-G", build.generator]
    if target == "armhf":
        if not (SYSROOT / "usr").is_dir():
            pytest.fail(f"no armhf sysroot at {SYSROOT}: run tools/armhf-sysroot")
        configure.append(f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}")
        env["ARMHF_SYSROOT"] = str(SYSROOT)
    output = run(configure + build.configure + build.options, env=env)
    # The package's options must all be CMakeLists.txt's own; the systems' generic ones may not be.
    unused = re.search(r"Manually-specified variables were not used by the project:\n\n(.*?)\n\n",
                       output, re.S)
    if unused:
        names = set(unused.group(1).split())
        assert not names & {o[2:].split("=")[0].split(":")[0] for o in build.options}, output
    assert "links libevent_core statically" in output, output
    run(["cmake", "--build", str(tmp_path / "build")], env=env)
    staging = tmp_path / "staging"
    run(["cmake", "--build", str(tmp_path / "build"), "--target", "install"],
        env=dict(env, DESTDIR=str(staging)))

    def below(folder: str) -> Path:
        # Relative install folders lie below the prefix, /usr for all three.
        return staging / (folder.lstrip("/") if folder.startswith("/") else f"usr/{folder}")

    cgi = below(build.cgi_dir) / "sensor.cgi"
    onvif = below(build.cgi_dir) / "onvif.cgi"
    discovery = staging / "usr/sbin/onvif-discovery"
    facts = staging / "usr/sbin/camera-facts"
    programs = {cgi, onvif, discovery, facts} if build.onvif else {cgi}
    services = {kind: staging / path.lstrip("/") for kind, path in build.services.items()}
    scripts = {path for kind, path in services.items() if kind != "systemd"} if build.onvif else set()
    expected = set(programs) | (set(services.values()) if build.onvif else set())
    if build.page_dir:
        page_dir = below(build.page_dir)
        expected |= {page_dir / p.name for p in (REPO / "web" / "page").iterdir()}
        expected |= {page_dir / "settings.json"}
        # The server snippets outside the document root, which would hand them out.
        servers = below("share/sensor-cgi/servers")
        assert not servers.is_relative_to(page_dir)
        expected |= {servers / p.name for p in (REPO / "web" / "servers").iterdir()
                     if p.name != "CMakeLists.txt"}
        # The first certificate's tool, the boot steps and the web server's service files; with
        # systemd, the web user for systemd-sysusers and onvif.cgi's folder for systemd-tmpfiles.
        web_scripts = {staging / "usr/sbin/web-cert", staging / "usr/sbin/sensor-web-boot"}
        web_scripts |= {staging / path.lstrip("/") for kind, path in build.web_services.items()
                        if kind != "systemd"}
        expected |= web_scripts
        if "systemd" in build.web_services:
            expected |= {staging / build.web_services["systemd"].lstrip("/"),
                         staging / "usr/lib/sysusers.d/sensor-cgi.conf",
                         staging / "usr/lib/tmpfiles.d/onvif.conf"}
        scripts |= web_scripts
        check_web_services(staging, servers, page_dir, build)
    installed = {p for p in staging.rglob("*") if not p.is_dir()}
    assert installed == expected

    for program in programs | scripts:
        assert program.stat().st_mode & 0o7777 == 0o755, program
    if build.onvif:
        check_services(services, build.page_dir, facts if target == "host" else None, tmp_path)
    for path in expected - programs - scripts:
        assert path.stat().st_mode & 0o7777 == 0o644, path
    if build.page_dir:
        assert (page_dir / "settings.json").read_bytes() == (REPO / "web" / "settings.json").read_bytes()

    for program in programs:
        sections = run([readelf_of(target), "-S", str(program)])
        assert ".symtab" in sections, "the install must leave stripping to the build system"
        dynamic = run([readelf_of(target), "-d", str(program)])
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
        # The C library: libc itself and, on ARM, the dynamic loader it comes with; onvif.cgi also
        # the libraries its package depends on.
        allowed = r"libc\.so\.6|ld-linux[\w-]*\.so\.\d"
        if program in (onvif, discovery, facts):
            allowed += r"|libexpat\.so\.1|libnettle\.so\.8"
        assert needed and all(re.fullmatch(allowed, n) for n in needed), (program, needed)
        if target == "armhf":
            assert "ARM" in run([readelf_of(target), "-h", str(program)])
