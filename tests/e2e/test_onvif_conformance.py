"""Every operation of the Device, Media and Imaging WSDLs of the ONVIF interface files (shared/onvif
beside the clone; ONVIF_INTERFACE_FILES names another folder), and of the Events WSDL with the
WS-BaseNotification operations it binds (the interface files have none: the client library's copy
beside tests/onvif-client serves, with its OASIS schemas), sent once to onvif.cgi, with a login
and the arguments a client would give, and each answer held to what the Core and Imaging documents
allow a device with the capabilities this camera states:

  answered      the answer's element valid against the WSDL's schema and onvif.xsd
  refused       with a fault the document lists for that operation, a generic one about the
                request's own arguments (ter:InvalidArgs, ter:InvalidArgVal) or a device that does
                not permit it (ter:OperationProhibited), or, for an operation the document leaves
                optional for this camera, "Optional Action Not Implemented"
                (env:Receiver ter:ActionNotSupported)

The operations the Core document makes mandatory for this camera are the MANDATORY table below:
"shall support" for every device, less the ones excused by the capabilities the camera says
(NetworkConfigNotSupported, UserConfigNotSupported) or needed only with one it does not claim.
The Media service's own document is not among the interface files; its operations are held to
the schema and the generic faults, and the ones the camera's capabilities promise (a profile, a
snapshot and a stream where the device file names them) must answer."""

import os
import re
import subprocess
from functools import lru_cache
from pathlib import Path

import pytest
from lxml import etree

from sandbox import REPO
from test_onvif import NS, TDS, TEV, TIMG, TRT, TT, call, envelope



def interface_folder() -> Path:
    """ONVIF_INTERFACE_FILES, else shared/onvif beside the clone, or beside the main checkout of
    a git worktree."""
    if "ONVIF_INTERFACE_FILES" in os.environ:
        return Path(os.environ["ONVIF_INTERFACE_FILES"])
    beside = REPO.parent / "shared" / "onvif"
    if beside.exists():
        return beside
    # A release tarball has no git, and a machine may have no git either.
    try:
        common = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--path-format=absolute",
                                 "--git-common-dir"], capture_output=True, text=True)
    except OSError:
        return beside
    if common.returncode != 0:
        return beside
    return Path(common.stdout.strip()).parent.parent / "shared" / "onvif"


INTERFACE_FILES = interface_folder()
if not INTERFACE_FILES.is_dir():
    # A checkout without the ONVIF interface files beside it (CI and tools/fresh-root lay them
    # there): nothing to hold the answers to.
    pytest.skip(f"the ONVIF interface files are not at {INTERFACE_FILES} (ONVIF_INTERFACE_FILES)",
                allow_module_level=True)
XS = "http://www.w3.org/2001/XMLSchema"
WSDL = "{http://schemas.xmlsoap.org/wsdl/}"
DOCBOOK = "{http://docbook.org/ns/docbook}"
SERVICES = {"devicemgmt.wsdl": TDS, "media.wsdl": TRT, "imaging.wsdl": TIMG}
WSNT = "http://docs.oasis-open.org/wsn/b-2"
EVENTS_FILES = REPO / "tests" / "onvif-client" / "onvif-zeep-async" / "onvif" / "wsdl"
# The OASIS and W3C schemas the Events WSDL's types import, from the same copy.
EVENTS_SCHEMAS = ("b-2.xsd", "t-1.xsd", "bf-2.xsd", "ws-addr.xsd", "xml.xsd")
# The WS-BaseNotification port types a device answers (a consumer's Notify is not among them).
NOTIFICATION_PORTS = {"NotificationProducer", "PullPoint", "CreatePullPoint", "SubscriptionManager",
                      "PausableSubscriptionManager"}
DEVICE_FILE = ("MODEL=C-1\nSNAPSHOT_URI=/cgi-bin/snapshot.cgi\nSTREAM_URI=rtsp://192.0.2.7/live\n")
KEPT_SCOPE = "onvif://www.onvif.org/location/kept"

# What the Core document makes every device support, for this camera's capabilities.
MANDATORY = {
    TDS: {"GetServices", "GetServiceCapabilities", "GetCapabilities", "GetDeviceInformation",
          "GetSystemDateAndTime", "SetSystemDateAndTime", "SetSystemFactoryDefault", "SystemReboot",
          "GetScopes", "SetScopes", "AddScopes", "RemoveScopes", "GetDiscoveryMode",
          "SetDiscoveryMode"},
    # The profile, the still and the stream the capabilities state.
    TRT: {"GetServiceCapabilities", "GetVideoSources", "GetProfiles", "GetProfile", "GetSnapshotUri",
          "GetStreamUri"},
    TIMG: {"GetServiceCapabilities", "GetImagingSettings", "SetImagingSettings", "GetOptions"},
    # The real-time pull point and the base subscription manager.
    TEV: {"GetServiceCapabilities", "GetEventProperties", "CreatePullPointSubscription", "PullMessages",
          "SetSynchronizationPoint"},
    WSNT: {"Renew", "Unsubscribe"},
}

PROFILE = "<P:ProfileToken>Profile_1</P:ProfileToken>"
SOURCE = "<P:VideoSourceToken>VideoSource_1</P:VideoSourceToken>"
# The arguments of the operations the camera answers; the others are sent empty, as a client
# probing the service would.
ARGUMENTS = {
    TDS: {
        "GetServices": "<P:IncludeCapability>true</P:IncludeCapability>",
        "GetCapabilities": "<P:Category>All</P:Category>",
        "SetScopes": f"<P:Scopes>{KEPT_SCOPE}</P:Scopes><P:Scopes>onvif://www.onvif.org/location/new</P:Scopes>",
        "AddScopes": "<P:ScopeItem>onvif://www.onvif.org/location/added</P:ScopeItem>",
        "RemoveScopes": f"<P:ScopeItem>{KEPT_SCOPE}</P:ScopeItem>",
        "SetDiscoveryMode": "<P:DiscoveryMode>Discoverable</P:DiscoveryMode>",
        "SetSystemDateAndTime": "<P:DateTimeType>Manual</P:DateTimeType><P:DaylightSavings>false</P:DaylightSavings>",
        "SetSystemFactoryDefault": "<P:FactoryDefault>Soft</P:FactoryDefault>",
    },
    TRT: {
        "GetProfile": PROFILE,
        "GetSnapshotUri": PROFILE,
        "GetStreamUri": "<P:StreamSetup><T:Stream>RTP-Unicast</T:Stream><T:Transport><T:Protocol>RTSP"
                        "</T:Protocol></T:Transport></P:StreamSetup>" + PROFILE,
    },
    TIMG: {
        "GetImagingSettings": SOURCE,
        "SetImagingSettings": SOURCE + "<P:ImagingSettings><T:Brightness>140</T:Brightness></P:ImagingSettings>",
        "GetOptions": SOURCE,
        "GetMoveOptions": SOURCE,
        "GetStatus": SOURCE,
        "Stop": SOURCE,
        "Move": SOURCE + "<P:Focus><T:Continuous><T:Speed>0.5</T:Speed></T:Continuous></P:Focus>",
        "GetPresets": SOURCE,
        "GetCurrentPreset": SOURCE,
        "SetCurrentPreset": SOURCE + "<P:PresetToken>Preset_1</P:PresetToken>",
    },
    TEV: {
        "CreatePullPointSubscription": "<P:InitialTerminationTime>PT60S</P:InitialTerminationTime>",
        "PullMessages": "<P:Timeout>PT0S</P:Timeout><P:MessageLimit>10</P:MessageLimit>",
        "Seek": "<P:UtcTime>2027-01-01T00:00:00Z</P:UtcTime>",
    },
    WSNT: {
        "Renew": "<P:TerminationTime>PT60S</P:TerminationTime>",
    },
}

# The fault a device answers an operation it does not offer, where that is allowed.
NOT_IMPLEMENTED = ("env:Receiver", "ter:ActionNotSupported")
GENERIC = {("env:Sender", "ter:InvalidArgs"), ("env:Sender", "ter:InvalidArgVal"),
           ("env:Sender", "ter:OperationProhibited")}


def interface_file(name: str) -> Path:
    path = INTERFACE_FILES / name
    assert path.exists(), f"the ONVIF interface files are not at {INTERFACE_FILES} (ONVIF_INTERFACE_FILES)"
    return path


def operations() -> list[tuple[str, str]]:
    found = []
    for wsdl, namespace in SERVICES.items():
        tree = etree.parse(str(interface_file(wsdl)))
        found += [(namespace, op.get("name")) for op in tree.iter(WSDL + "operation")
                  if op.getparent().tag == WSDL + "portType"]
    for wsdl, namespace, ports in (("events.wsdl", TEV, None), ("bw-2.wsdl", WSNT, NOTIFICATION_PORTS)):
        tree = etree.parse(str(EVENTS_FILES / wsdl))
        for port in tree.iter(WSDL + "portType"):
            if ports is None or port.get("name") in ports:
                found += [(namespace, op.get("name")) for op in port.iter(WSDL + "operation")
                          if op.get("name") != "Notify" and (namespace, op.get("name")) not in found]
    return found


@lru_cache(maxsize=None)
def documented_faults() -> dict[str, set[tuple[str, ...]]]:
    """Each operation's faults as the Core and Imaging documents list them, by operation name."""
    faults: dict[str, set[tuple[str, ...]]] = {}
    for document in ("Core.xml", "Imaging.xml"):
        tree = etree.parse(str(interface_file(document)))
        for section in tree.iter(DOCBOOK + "section"):
            title = section.find(DOCBOOK + "title")
            if title is None:
                continue
            listed = faults.setdefault(" ".join("".join(title.itertext()).split()), set())
            for entry in section.iter(DOCBOOK + "varlistentry"):
                if "".join(entry.find(DOCBOOK + "term").itertext()).strip() != "faults":
                    continue
                for para in entry.iter(DOCBOOK + "para"):
                    if para.get("role") == "param":
                        # "env:Sender - ter:InvalidArgVal - terNoSource" (the document's typo kept
                        # apart from its meaning).
                        parts = [re.sub(r"^ter(?=[A-Z])", "ter:", p.strip())
                                 for p in "".join(para.itertext()).split(" - ")]
                        listed.add(tuple(parts))
    return faults


@pytest.fixture(scope="module")
def schema(tmp_path_factory) -> etree.XMLSchema:
    """The WSDLs' schemas with onvif.xsd, the W3C and OASIS schemas it imports by URL stood in for
    by stubs of the few components it names (none of them is in an answer of this camera). Their
    extension points of their own namespace (xs:any after optional elements of it) are ones
    libxml2 refuses as ambiguous; they are narrowed to other namespaces, which only makes the
    check stricter: no answer of this camera carries an extension."""
    folder = tmp_path_factory.mktemp("schemas")
    stubs = {
        "xmlmime.xsd": ("http://www.w3.org/2005/05/xmlmime", '<xs:attribute name="contentType" type="xs:string"/>'),
        "soap-envelope.xsd": ("http://www.w3.org/2003/05/soap-envelope",
                              '<xs:complexType name="Envelope"><xs:sequence><xs:any minOccurs="0" '
                              'maxOccurs="unbounded" processContents="lax"/></xs:sequence></xs:complexType>'
                              '<xs:complexType name="Fault"><xs:sequence><xs:any minOccurs="0" '
                              'maxOccurs="unbounded" processContents="lax"/></xs:sequence></xs:complexType>'),
        "b-2.xsd": ("http://docs.oasis-open.org/wsn/b-2",
                    '<xs:complexType name="FilterType"><xs:sequence><xs:any minOccurs="0" maxOccurs="unbounded" '
                    'processContents="lax"/></xs:sequence></xs:complexType>'
                    '<xs:complexType name="NotificationMessageHolderType"><xs:sequence><xs:any minOccurs="0" '
                    'maxOccurs="unbounded" processContents="lax"/></xs:sequence></xs:complexType>'),
        "xop-include.xsd": ("http://www.w3.org/2004/08/xop/include", '<xs:element name="Include"/>'),
    }
    narrowed = lambda schema_text: re.sub(r'(<xs:any\b[^>]*namespace=")##targetNamespace"',  # noqa: E731
                                          r'\1##other"', schema_text)
    # The real WS-BaseNotification schema in place of its stub, for the events' answers.
    del stubs["b-2.xsd"]
    for name in EVENTS_SCHEMAS:
        (folder / name).write_text(narrowed((EVENTS_FILES / name).read_text()))
    for name, (namespace, body) in stubs.items():
        (folder / name).write_text(f'<xs:schema xmlns:xs="{XS}" targetNamespace="{namespace}">{body}</xs:schema>')
    text = interface_file("onvif.xsd").read_text()
    for url, stub in (("https://www.w3.org/2005/05/xmlmime", "xmlmime.xsd"),
                      ("https://www.w3.org/2003/05/soap-envelope", "soap-envelope.xsd"),
                      ("http://docs.oasis-open.org/wsn/b-2.xsd", "b-2.xsd"),
                      ("https://www.w3.org/2004/08/xop/include", "xop-include.xsd")):
        text = text.replace(f'schemaLocation="{url}"', f'schemaLocation="{stub}"')
    (folder / "onvif.xsd").write_text(narrowed(text))
    (folder / "common.xsd").write_text(narrowed(interface_file("common.xsd").read_text()))
    imports = []
    for wsdl, namespace in SERVICES.items():
        types = etree.parse(str(interface_file(wsdl))).find(f"{WSDL}types/{{{XS}}}schema")
        for item in types.iter(f"{{{XS}}}import"):
            if item.get("namespace") == TT:
                item.set("schemaLocation", "onvif.xsd")
        (folder / f"{wsdl}.xsd").write_text(narrowed(etree.tostring(types).decode()))
        imports.append(f'<xs:import namespace="{namespace}" schemaLocation="{wsdl}.xsd"/>')
    types = etree.parse(str(EVENTS_FILES / "events.wsdl")).find(f"{WSDL}types/{{{XS}}}schema")
    for item in types.iter(f"{{{XS}}}import"):
        item.set("schemaLocation", Path(item.get("schemaLocation")).name)
    (folder / "events.wsdl.xsd").write_text(narrowed(etree.tostring(types).decode()))
    imports.append(f'<xs:import namespace="{TEV}" schemaLocation="events.wsdl.xsd"/>')
    imports.append(f'<xs:import namespace="{WSNT}" schemaLocation="b-2.xsd"/>')
    (folder / "all.xsd").write_text(f'<xs:schema xmlns:xs="{XS}">{"".join(imports)}</xs:schema>')
    return etree.XMLSchema(etree.parse(str(folder / "all.xsd")))


@pytest.mark.parametrize("namespace, name", operations(), ids=lambda value: value.split("/")[-2]
                         if value.startswith("http") else value)
def test_each_operation_is_answered_or_refused_as_the_document_allows(case, schema, namespace, name):
    case.write("/defconf/onvif.conf", DEVICE_FILE)
    case.write("/sysconf/onvif-discovery.conf", f"SCOPES={KEPT_SCOPE}\n")
    inner = ARGUMENTS[namespace].get(name, "")
    body = envelope(f'<P:{name} xmlns:P="{namespace}">{inner}</P:{name}>')
    where = {}
    if namespace in (TEV, WSNT):
        # Sent to a pull point of its own, as a client sends its pulls and renewals.
        made = call(case, envelope(f'<P:CreatePullPointSubscription xmlns:P="{TEV}"/>'))
        address = made.xml.find(f"env:Body/{{{TEV}}}CreatePullPointSubscriptionResponse/"
                                f"{{{TEV}}}SubscriptionReference/{{http://www.w3.org/2005/08/addressing}}Address", NS)
        where = {"REQUEST_URI": "/" + address.text.split("/", 3)[3]}
    answer = call(case, body, env=where)
    if answer.status == 200:
        element = etree.fromstring(answer.body).find("env:Body", NS)[0]
        assert element.tag == f"{{{namespace}}}{name}Response"
        document = etree.fromstring(etree.tostring(element))
        assert schema.validate(document), f"{name}: {schema.error_log}\n{answer.body.decode()}"
        return
    fault = answer.fault()[1:]
    listed = documented_faults().get(name, set())
    mandatory = name in MANDATORY[namespace]
    allowed = fault in listed or fault[:2] in GENERIC or (not mandatory and fault[:2] == NOT_IMPLEMENTED)
    assert allowed, f"{name} ({'mandatory' if mandatory else 'optional'}) refused with {fault}; " \
                    f"the document lists {sorted(listed)}"
    # A mandatory operation is offered: refusing the arguments is not refusing the operation.
    if mandatory:
        assert fault[:2] != NOT_IMPLEMENTED
