"""onvif.cgi's Events service through zeep, with the events WSDL of the client library's copy
(tests/onvif-client/onvif-zeep-async: the interface files in shared/onvif have none), each request
run as one CGI process in the sandbox: a pull point sees every settings change, by sensor.cgi
(the page) or by ONVIF, with who made it; its bound, its expiry and an unknown subscription's
fault."""

import ctypes
import os
import re
import select
from datetime import timedelta
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest
import requests
from zeep import Client, Settings
from zeep.exceptions import Fault
from zeep.transports import Transport
from zeep.wsse.username import UsernameToken

from sandbox import REPO, onvif_binary
from test_onvif import SOAP, USER, PASSWORD, write_users

try:
    ONVIF = onvif_binary()
except RuntimeError:
    pytest.skip("onvif.cgi is not built in this configuration", allow_module_level=True)

WSDL = REPO / "tests" / "onvif-client" / "onvif-zeep-async" / "onvif" / "wsdl"
SERVICE = "http://camera.test/onvif/device_service"
EVENTS_H = (REPO / "src" / "onvif" / "event_service.h").read_text()
STORE_H = (REPO / "src" / "onvif" / "subscription_store.h").read_text()
MAX_SUBSCRIPTIONS = int(re.search(r"kMaxSubscriptions = (\d+);", STORE_H).group(1))
MOST_WAIT = int(re.search(r"kMostPullWaitSeconds = (\d+);", EVENTS_H).group(1))
TOPIC = "tns1:VideoSource/ImagingSettings"


class CgiTransport(Transport):
    """zeep's requests run as onvif.cgi in the case's sandbox, with the CGI variables a web server
    gives it for the address."""

    def __init__(self, case):
        super().__init__()
        self.case = case

    def post(self, address, message, headers):
        url = urlsplit(address)
        data = message if isinstance(message, bytes) else message.encode()
        env = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": SOAP, "CONTENT_LENGTH": str(len(data)),
               "REQUEST_URI": url.path + (f"?{url.query}" if url.query else ""),
               "QUERY_STRING": url.query, "HTTP_HOST": url.netloc, "SCRIPT_NAME": "/cgi-bin/onvif.cgi"}
        result = self.case.run(env, stdin=data, program=ONVIF)
        head, _, body = result.stdout.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        response = requests.Response()
        response.status_code = int(lines[0].split()[1])
        response.headers.update(dict(line.split(": ", 1) for line in lines[1:]))
        response._content = body
        response.encoding = "utf-8"
        return response


class Camera:
    """zeep's bindings of the events WSDL, logged in as the case's ONVIF user."""

    def __init__(self, case):
        write_users(case)
        self.transport = CgiTransport(case)
        self.client = Client(str(WSDL / "events.wsdl"), transport=self.transport,
                             wsse=UsernameToken(USER, PASSWORD, use_digest=True),
                             settings=Settings(strict=False))

    def service(self, binding: str, address: str = SERVICE):
        return self.client.create_service(f"{{http://www.onvif.org/ver10/events/wsdl}}{binding}", address)

    def events(self):
        return self.service("EventBinding")

    def subscribe(self, initial: str | None = "PT60S"):
        result = self.events().CreatePullPointSubscription(InitialTerminationTime=initial)
        return result, result.SubscriptionReference.Address._value_1

    def pull(self, address: str, timeout: str = "PT0S", limit: int = 10):
        return self.service("PullPointSubscriptionBinding", address).PullMessages(
            Timeout=timeout, MessageLimit=limit)

    def manager(self, address: str):
        return self.service("SubscriptionManagerBinding", address)


def data_of(message) -> dict:
    """A notification's topic and its Data items."""
    inner = message.Message._value_1
    assert [(i.Name, i.Value) for i in inner.Source.SimpleItem] == [("VideoSourceToken", "VideoSource_1")]
    return {"topic": message.Topic._value_1, **{i.Name: i.Value for i in inner.Data.SimpleItem}}


@pytest.fixture
def camera(case):
    return Camera(case)


def test_a_pull_point_sees_each_change_with_who_made_it(case, camera):
    created, address = camera.subscribe()
    assert address.startswith("http://camera.test/onvif/subscription_")
    assert created.TerminationTime - created.CurrentTime == timedelta(seconds=60)
    # Nothing waits yet: a pull without a timeout answers at once and empty.
    assert not camera.pull(address).NotificationMessage
    case.post("brightness=90&contrast=100", env={"REMOTE_USER": "page-user"})
    imaging = Client(str(WSDL / "imaging.wsdl"), transport=camera.transport,
                     wsse=UsernameToken(USER, PASSWORD, use_digest=True)).create_service(
        "{http://www.onvif.org/ver20/imaging/wsdl}ImagingBinding", SERVICE)
    imaging.SetImagingSettings(VideoSourceToken="VideoSource_1", ImagingSettings={"Sharpness": 7})
    pulled = camera.pull(address)
    assert [data_of(m) for m in pulled.NotificationMessage] == [
        {"topic": TOPIC, "Settings": "brightness,contrast", "Program": "sensor.cgi", "User": "page-user"},
        {"topic": TOPIC, "Settings": "sharpness", "Program": "onvif.cgi", "User": USER},
    ]
    # Given once: the next pull has nothing.
    assert not camera.pull(address).NotificationMessage


def test_message_limit_keeps_the_rest_for_the_next_pull(case, camera):
    _, address = camera.subscribe()
    for value in (10, 20, 30):
        case.post(f"brightness={value}")
    assert len(camera.pull(address, limit=2).NotificationMessage) == 2
    assert len(camera.pull(address, limit=2).NotificationMessage) == 1


class Opens:
    """The opens of one file, as inotify reports them: the event that shows a pull looking."""

    IN_OPEN = 0x20

    def __init__(self, path: Path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_CLOEXEC)
        assert self.fd >= 0 and self.libc.inotify_add_watch(self.fd, str(path).encode(), self.IN_OPEN) >= 0

    def wait(self, count: int) -> None:
        seen = 0
        while seen < count:
            ready, _, _ = select.select([self.fd], [], [], 30)
            assert ready, "no open of the change record within 30 s"
            data = os.read(self.fd, 4096)
            seen += len(data) // 16  # events without a name: 16 bytes each

    def close(self) -> None:
        os.close(self.fd)


def test_a_waiting_pull_answers_when_a_change_is_saved(case, camera):
    case.post("brightness=10")  # the record exists, and is older than the subscription
    _, address = camera.subscribe()
    opens = Opens(case.path("/tmp/sensor-changes/changes"))
    answer = {}
    pulling = threading.Thread(target=lambda: answer.setdefault("pulled", camera.pull(address, timeout="PT60S")))
    pulling.start()
    try:
        # Its first look found nothing; its second is inside the wait.
        opens.wait(2)
        case.post("saturation=50")
    finally:
        pulling.join()
        opens.close()
    assert [data_of(m)["Settings"] for m in answer["pulled"].NotificationMessage] == ["saturation"]


def test_a_pull_waits_no_longer_than_its_bound(camera):
    _, address = camera.subscribe()
    started = time.monotonic()
    pulled = camera.pull(address, timeout="PT60S")
    waited = time.monotonic() - started
    assert not pulled.NotificationMessage
    # Its fixed bound is behaviour: it waited for it, and answered instead of holding on to 60 s.
    assert MOST_WAIT - 1 <= waited < 30


def test_renew_and_unsubscribe_end_as_asked(camera):
    created, address = camera.subscribe("PT10S")
    renewed = camera.manager(address).Renew(TerminationTime="PT120S")
    assert renewed.TerminationTime - renewed.CurrentTime == timedelta(seconds=120)
    camera.manager(address).Unsubscribe()
    for ended in (lambda: camera.pull(address), lambda: camera.manager(address).Renew(TerminationTime="PT60S"),
                  lambda: camera.manager(address).Unsubscribe()):
        with pytest.raises(Fault) as refused:
            ended()
        assert refused.value.code.endswith("Sender") and refused.value.subcodes[0].text.endswith("InvalidArgVal")


@pytest.mark.parametrize("address", [
    SERVICE,  # no subscription named
    "http://camera.test/onvif/subscription_0123456789abcdef",  # never made
    "http://camera.test/cgi-bin/onvif.cgi?subscription=zz23456789abcdef",  # not an id
])
def test_an_unknown_subscription_is_refused(camera, address):
    camera.subscribe()
    with pytest.raises(Fault) as refused:
        camera.pull(address)
    assert refused.value.message == "The subscription is unknown or has ended"


def test_the_bound_of_pull_points_and_their_expiry(camera):
    made = [camera.subscribe("PT2S")[1] for _ in range(MAX_SUBSCRIPTIONS)]
    assert len(set(made)) == MAX_SUBSCRIPTIONS
    with pytest.raises(Fault) as refused:
        camera.subscribe()
    assert "in use" in refused.value.message
    # Expired ones free their slots; an expired one is unknown. The clock is the event waited for.
    deadline = time.time() + 30
    while True:
        try:
            fresh = camera.subscribe()[1]
            break
        except Fault:
            assert time.time() < deadline
            time.sleep(0.5)
    assert fresh not in made
    with pytest.raises(Fault):
        camera.pull(made[0])


def test_a_termination_time_not_ahead_is_refused_and_a_far_one_cut(camera):
    with pytest.raises(Fault):
        camera.subscribe("2001-01-01T00:00:00Z")
    with pytest.raises(Fault):
        camera.subscribe("soon")
    created, _ = camera.subscribe("P30D")
    assert (created.TerminationTime - created.CurrentTime).total_seconds() == int(
        re.search(r"kMaxSubscriptionSeconds = (\d+);", STORE_H).group(1))


def test_the_address_beside_cgi_bin_is_a_query(camera):
    events = camera.service("EventBinding", "http://camera.test/cgi-bin/onvif.cgi")
    address = events.CreatePullPointSubscription().SubscriptionReference.Address._value_1
    assert re.fullmatch(r"http://camera\.test/cgi-bin/onvif\.cgi\?subscription=[0-9a-f]{16}", address)
    assert camera.pull(address).TerminationTime


def test_properties_and_capabilities_name_the_topic_and_the_bound(camera):
    properties = camera.events().GetEventProperties()
    topics = properties.TopicSet._value_1
    assert [t.tag for t in topics] == ["{http://www.onvif.org/ver10/topics}VideoSource"]
    assert topics[0][0].tag == "{http://www.onvif.org/ver10/topics}ImagingSettings"
    capabilities = camera.events().GetServiceCapabilities()
    assert capabilities.MaxPullPoints == MAX_SUBSCRIPTIONS
    assert capabilities.WSPullPointSupport is False


def test_the_change_record_is_believed_only_as_the_program_made_it(case, camera):
    """Another user's file in /tmp cannot feed subscribers: a record writable by others is not
    read, and a save does not write through it."""
    _, address = camera.subscribe()
    case.post("brightness=60")
    record = case.path("/tmp/sensor-changes/changes")
    assert record.stat().st_mode & 0o777 == 0o600
    assert record.parent.stat().st_mode & 0o777 == 0o700
    record.chmod(0o666)
    case.post("brightness=61")
    assert not camera.pull(address).NotificationMessage
