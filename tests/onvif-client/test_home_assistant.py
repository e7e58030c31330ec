"""onvif.cgi behind lighttpd, driven by Home Assistant's ONVIF client library (onvif-zeep-async,
copied beside this file with its licence) making the calls its integration makes when a camera is
added and each time it is set up: the services' addresses and capabilities, the clock, the
device's information and network interfaces (whose hardware address is the camera's unique ID),
the profiles, the imaging settings and options, and a save. Where the integration goes on past a
fault only when its reason says "not implemented", the test holds the program to those words.
busybox httpd cannot serve the library's fixed /onvif/device_service path (see the README)."""

import asyncio
import datetime as dt
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tools"))
sys.path.insert(0, str(HERE / "onvif-zeep-async"))

import onvif  # noqa: E402
from onvif import ONVIFCamera  # noqa: E402
from onvif.exceptions import ONVIFError  # noqa: E402
from conftest import serving  # noqa: E402
from netns import own_network  # noqa: E402
from test_session import onvif_line, start_demo, stream_line  # noqa: E402
from webserver import WebServer  # noqa: E402
from zeep.exceptions import Fault  # noqa: E402

WSDL = str(Path(onvif.__file__).parent / "wsdl") + "/"
SAVE_MESSAGES = [b"TYPE=IMAGE,2A_WB_SAVE=1\n", b"TYPE=IMAGE,RELOAD=1\n"]


# The camera's network, in a namespace of the test's own (the machine's interfaces may be the
# loopback alone): the first interface that is up has the camera's hardware address.
CAMERA_ADDRESS = "02:00:00:00:00:0a"
CAMERA_NETWORK = f"""
ip link add eth0 address {CAMERA_ADDRESS} type veth peer name peer0 address 02:00:00:00:00:1a
ip link add eth1 address 02:00:00:00:00:0b type veth peer name peer1 address 02:00:00:00:00:1b
ip link set eth0 up
ip link set eth1 up
"""


@pytest.fixture
def camera():
    with own_network(CAMERA_NETWORK):
        with serving("lighttpd", "MANUFACTURER=Example\nMODEL=C-1\nFIRMWARE_VERSION=1.2.3\n") as served:
            yield served


async def add_and_set_up(server: WebServer) -> dict:
    """The integration's calls, in its order; what it would take from each."""
    user, password = server.onvif_login
    port = int(server.onvif_url.split(":")[2].split("/")[0])
    device = ONVIFCamera("127.0.0.1", port, user, password, WSDL, no_cache=True)
    seen = {}
    try:
        await device.update_xaddrs()
        seen["xaddrs"] = dict(device.xaddrs)
        seen["capabilities"] = await device.get_capabilities()
        management = await device.create_devicemgmt_service()
        clock = await management.GetSystemDateAndTime()
        seen["clock"] = clock
        # The integration sets a clock whose type is Manual when it is 5 s off, and carries on
        # past any fault of that.
        if clock.DateTimeType == "Manual":
            with pytest.raises(Fault) as refused:
                await management.SetSystemDateAndTime({"DateTimeType": "Manual", "DaylightSavings": False})
            seen["set_clock"] = refused.value.message
        seen["information"] = await management.GetDeviceInformation()
        try:
            interfaces = await management.GetNetworkInterfaces()
            seen["mac"] = next(i.Info.HwAddress for i in interfaces if i.Enabled)
        except Fault as fault:
            assert "not implemented" in fault.message
            seen["mac"] = None
        media = await device.create_media_service()
        seen["media_capabilities"] = await media.GetServiceCapabilities()
        profiles = await media.GetProfiles()
        h264 = [p for p in profiles if p.VideoEncoderConfiguration
                and p.VideoEncoderConfiguration.Encoding == "H264"]
        seen["profiles"] = [(p.token, p.VideoSourceConfiguration.SourceToken,
                             p.VideoEncoderConfiguration.Resolution.Width) for p in h264]
        # The service the camera lacks: the integration asks and goes on without it.
        with pytest.raises(ONVIFError):
            device.get_definition("ptz")
        seen["events"] = device.get_definition("events")[0]
        try:
            stream = await media.GetStreamUri({"ProfileToken": h264[0].token, "StreamSetup": {
                "Stream": "RTP-Unicast", "Transport": {"Protocol": "RTSP"}}})
            seen["stream"] = stream.Uri
        except Fault as no_stream:
            seen["stream"] = no_stream.message
        # The camera entity's still, with the ONVIF login (Digest, the integration's first try).
        seen["still"] = await device.get_snapshot(h264[0].token)
        imaging = await device.create_imaging_service()
        source = h264[0].VideoSourceConfiguration.SourceToken
        seen["settings"] = await imaging.GetImagingSettings({"VideoSourceToken": source})
        seen["options"] = await imaging.GetOptions({"VideoSourceToken": source})
        request = imaging.create_type("SetImagingSettings")
        request.VideoSourceToken = source
        request.ImagingSettings = {"Brightness": 140}
        await imaging.SetImagingSettings(request)
    finally:
        await device.close()
    return seen


def test_home_assistant_adds_and_sets_up_the_camera(camera):
    case, server = camera
    stored = case.read("/sysconf/conf.img")
    before = dt.datetime.now(dt.timezone.utc).replace(microsecond=0)
    seen = asyncio.run(add_and_set_up(server))
    address = server.onvif_url
    assert set(seen["xaddrs"].values()) == {address}
    assert seen["events"] == address
    assert seen["capabilities"]["Device"]["System"]["SupportedVersions"]
    utc = seen["clock"].UTCDateTime
    shown = dt.datetime(utc.Date.Year, utc.Date.Month, utc.Date.Day, utc.Time.Hour, utc.Time.Minute,
                        utc.Time.Second, tzinfo=dt.timezone.utc)
    assert before - dt.timedelta(seconds=1) <= shown <= dt.datetime.now(dt.timezone.utc)
    assert seen["clock"].LocalDateTime is not None and seen["clock"].TimeZone.TZ
    if "set_clock" in seen:
        assert "set by its firmware" in seen["set_clock"]
    information = seen["information"]
    assert (information.Manufacturer, information.Model, information.FirmwareVersion) == ("Example", "C-1", "1.2.3")
    assert seen["mac"] == CAMERA_ADDRESS
    # The integration's second choice of a unique ID is the serial number: without one in the
    # device file, the same first hardware address.
    assert information.SerialNumber == CAMERA_ADDRESS.replace(":", "").upper()
    assert seen["profiles"] == [("Profile_1", "VideoSource_1", 1920)]
    assert "not implemented" in seen["stream"]
    # A device file without a snapshot offers none.
    assert seen["still"] is None
    assert seen["settings"].Brightness == 128
    assert seen["options"].Brightness.Min == 0 and seen["options"].Brightness.Max == 255
    assert case.read("/sysconf/conf.img") == stored.replace(b"IMG_BRIGHTNESS=128", b"IMG_BRIGHTNESS=140")
    assert case.daemon.settled() == SAVE_MESSAGES


async def follow_events(server: WebServer, save) -> dict:
    """The integration's event manager: a pull point made, pulled while another client saves,
    renewed, then given up; what it saw at each step."""
    user, password = server.onvif_login
    port = int(server.onvif_url.split(":")[2].split("/")[0])
    device = ONVIFCamera("127.0.0.1", port, user, password, WSDL, no_cache=True)
    seen = {}
    try:
        await device.update_xaddrs()
        lost = []
        manager = await device.create_pullpoint_manager(dt.timedelta(seconds=60), lambda: lost.append(1))
        pull_point = manager.get_service()
        seen["empty"] = await pull_point.PullMessages({"MessageLimit": 100, "Timeout": dt.timedelta(seconds=0)})
        await asyncio.to_thread(save)
        # The integration's own pull: a long Timeout, which the camera answers as soon as it has
        # the change.
        seen["pulled"] = await pull_point.PullMessages({"MessageLimit": 100, "Timeout": dt.timedelta(seconds=60)})
        subscription = await device.create_subscription_service("PullPointSubscription")
        seen["renewed"] = await subscription.Renew(device.get_next_termination_time(dt.timedelta(seconds=120)))
        await manager.shutdown()
        with pytest.raises(Fault) as ended:
            await pull_point.PullMessages({"MessageLimit": 100, "Timeout": dt.timedelta(seconds=0)})
        seen["after_unsubscribe"] = ended.value.message
        seen["lost"] = lost
    finally:
        await device.close()
    return seen


def test_home_assistant_learns_of_a_save_by_the_page(camera):
    case, server = camera
    seen = asyncio.run(follow_events(server, lambda: case.post("brightness=99&sharpness=3",
                                                                 env={"REMOTE_USER": "page-user"})))
    assert not seen["empty"].NotificationMessage
    messages = seen["pulled"].NotificationMessage
    assert [m.Topic._value_1 for m in messages] == ["tns1:VideoSource/ImagingSettings"]
    data = {item.Name: item.Value for item in messages[0].Message._value_1.Data.SimpleItem}
    assert data == {"Settings": "brightness,sharpness", "Program": "sensor.cgi", "User": "page-user"}
    renewed = seen["renewed"]
    assert renewed.TerminationTime - renewed.CurrentTime == dt.timedelta(seconds=120)
    assert seen["after_unsubscribe"] == "The subscription is unknown or has ended"
    assert seen["lost"] == []


def test_home_assistant_adds_the_demo(tmp_path):
    """The same calls against the demo, at the address and with the login it prints."""
    with own_network(CAMERA_NETWORK):
        demo, http_port, said = start_demo(tmp_path / "demo")
        try:
            address, password = onvif_line(said)
            assert address == f"http://127.0.0.1:{http_port}/onvif/device_service"
            seen = asyncio.run(add_and_set_up(SimpleNamespace(onvif_login=("admin", password), onvif_url=address)))
            assert seen["mac"] == CAMERA_ADDRESS
            assert seen["profiles"] == [("Profile_1", "VideoSource_1", 1920)]
            # The stream the demo serves (test_stream.py plays it).
            assert seen["stream"] == stream_line(said)
            assert seen["settings"].Brightness == 128
            assert seen["still"].startswith(b"\xff\xd8\xff")
            assert b"IMG_BRIGHTNESS=140\n" in (tmp_path / "demo" / "sysconf" / "conf.img").read_bytes()
        finally:
            demo.terminate()
            demo.wait(timeout=30)
