'''A BlueZ stand-in for the tests of the companion's Bluetooth LE central.

The bluez5 template of python-dbusmock gives the object manager and the
adapters; this adds what an LE central meets: devices that appear while the
adapter discovers (filtered by the discovery filter's UUIDs, heard again
every few hundred milliseconds, a name that may come later), connections
that resolve their services, and GATT characteristics that notify recorded
frames, either as a stream once notifications start or one frame per write
to the device.

Driven over D-Bus through the org.bluez.Mock interface of "/".
'''

import time

import dbus
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = 'org.bluez.Mock'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHARACTERISTIC_IFACE = 'org.bluez.GattCharacteristic1'

RADIO_PERIOD_MS = 200
STREAM_PERIOD_MS = 150
RESOLVE_DELAY_MS = 50

# adapter path -> list of device records (dicts) in range of that adapter
radio = {}
# device path -> record
devices = {}
# characteristic path -> record
characteristics = {}


def load(mock, parameters):
    bluez5.load(mock, parameters)
    mock.radio_timer = None


def emit_changed(obj, interface, changed):
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [interface, changed, dbus.Array([], signature='s')])


def set_props(obj, interface, changed):
    for name, value in changed.items():
        obj.props[interface][name] = value
    emit_changed(obj, interface, changed)


def manager():
    return mockobject.objects['/']


def wanted_by_filter(adapter, record):
    found = adapter.props[ADAPTER_IFACE].get('DiscoveryFilter')
    if not found or 'UUIDs' not in found or len(found['UUIDs']) == 0:
        return True
    wanted = {str(u).lower() for u in found['UUIDs']}
    return any(u in wanted for u in record['uuids'])


def radio_tick():
    '''Plays one round of advertisements on every discovering adapter.'''
    for adapter_path, records in radio.items():
        adapter = mockobject.objects.get(adapter_path)
        if adapter is None or not adapter.props[ADAPTER_IFACE]['Discovering']:
            continue
        for record in records:
            if not wanted_by_filter(adapter, record):
                continue
            record['rounds'] += 1
            if record['path'] not in mockobject.objects:
                appear(adapter_path, record)
            elif record['name_later'] and not record['named'] and record['rounds'] >= 3:
                device = mockobject.objects[record['path']]
                record['named'] = True
                set_props(device, DEVICE_IFACE, {
                    'Name': dbus.String(record['name'], variant_level=1),
                    'Alias': dbus.String(record['name'], variant_level=1),
                    'RSSI': dbus.Int16(-60, variant_level=1),
                })
            else:
                device = mockobject.objects[record['path']]
                set_props(device, DEVICE_IFACE,
                          {'RSSI': dbus.Int16(-60 - record['rounds'] % 5, variant_level=1)})
    return any(mockobject.objects[p].props[ADAPTER_IFACE]['Discovering']
               for p in radio if p in mockobject.objects)


def appear(adapter_path, record):
    properties = {
        'Address': dbus.String(record['address'], variant_level=1),
        'AddressType': dbus.String('random', variant_level=1),
        'Alias': dbus.String(record['address'].replace(':', '-'), variant_level=1),
        'Adapter': dbus.ObjectPath(adapter_path, variant_level=1),
        'Paired': dbus.Boolean(False, variant_level=1),
        'Trusted': dbus.Boolean(False, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
        'ServicesResolved': dbus.Boolean(False, variant_level=1),
        'UUIDs': dbus.Array(record['uuids'], signature='s', variant_level=1),
        'RSSI': dbus.Int16(-60, variant_level=1),
    }
    if not record['name_later']:
        properties['Name'] = dbus.String(record['name'], variant_level=1)
        properties['Alias'] = dbus.String(record['name'], variant_level=1)
        record['named'] = True
    manager().AddObject(record['path'], DEVICE_IFACE, properties, [
        ('Connect', '', '', device_connect),
        ('Disconnect', '', '', device_disconnect),
    ])
    manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
        dbus.ObjectPath(record['path']), {DEVICE_IFACE: properties}])
    for path in record['gatt']:
        obj = mockobject.objects[path]
        manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
            dbus.ObjectPath(path), {obj.interface: obj.props[obj.interface]}])


def start_discovery(adapter):
    set_props(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(True, variant_level=1)})
    main = manager()
    if main.radio_timer is None:
        radio_tick()

        def tick():
            if radio_tick():
                return True
            main.radio_timer = None
            return False
        main.radio_timer = GLib.timeout_add(RADIO_PERIOD_MS, tick)


def stop_discovery(adapter):
    if not adapter.props[ADAPTER_IFACE]['Discovering']:
        raise dbus.exceptions.DBusException('No discovery started', name='org.bluez.Error.Failed')
    set_props(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(False, variant_level=1)})


def set_discovery_filter(adapter, discovery_filter):
    adapter.props[ADAPTER_IFACE]['DiscoveryFilter'] = discovery_filter
    adapter.filters.append(discovery_filter)


def device_connect(device):
    record = devices[device.path]
    if device.props[DEVICE_IFACE]['Connected']:
        raise dbus.exceptions.DBusException('Already Connected',
                                            name='org.bluez.Error.AlreadyConnected')
    record['connects'].append(time.monotonic())
    set_props(device, DEVICE_IFACE, {'Connected': dbus.Boolean(True, variant_level=1)})

    def resolve():
        if device.props[DEVICE_IFACE]['Connected']:
            set_props(device, DEVICE_IFACE,
                      {'ServicesResolved': dbus.Boolean(True, variant_level=1)})
        return False
    GLib.timeout_add(RESOLVE_DELAY_MS, resolve)
    record['link_counting'] = False


def device_disconnect(device):
    if not device.props[DEVICE_IFACE]['Connected']:
        raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
    drop_link(device)


def drop_link(device):
    if not device.props[DEVICE_IFACE]['Connected']:
        return
    devices[device.path]['drops'].append(time.monotonic())
    for path in devices[device.path]['gatt']:
        record = characteristics.get(path)
        if record is not None:
            record['notifying'] = False
            record['sent'] = 0
    set_props(device, DEVICE_IFACE, {
        'ServicesResolved': dbus.Boolean(False, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
    })


def notify(characteristic, frame):
    set_props(characteristic, CHARACTERISTIC_IFACE,
              {'Value': dbus.Array(frame, signature='y', variant_level=1)})


def count_down_link(device_path):
    '''Drops the device's link its lifetime after the central subscribed:
    the central has then connected, resolved and subscribed however slowly
    it ran, and it is the established link that is lost.'''
    record = devices[device_path]
    if record['link_lifetime_ms'] <= 0 or record['link_counting']:
        return
    record['link_counting'] = True
    device = mockobject.objects[device_path]

    def drop():
        drop_link(device)
        return False
    GLib.timeout_add(record['link_lifetime_ms'], drop)


def start_notify(characteristic):
    record = characteristics[characteristic.path]
    record['notifying'] = True
    record['sent'] = 0
    count_down_link(record['device'])
    if record['mode'] != 'stream':
        return

    def send_next():
        if not record['notifying'] or record['sent'] >= len(record['frames']):
            return False
        notify(characteristic, record['frames'][record['sent']])
        record['sent'] += 1
        return True
    GLib.timeout_add(STREAM_PERIOD_MS, send_next)


def stop_notify(characteristic):
    characteristics[characteristic.path]['notifying'] = False


def write_value(characteristic, value, options):
    record = characteristics[characteristic.path]
    kind = str(options.get('type', 'request'))
    record['writes'].append((bytes(value), kind))
    # A pad of the vendor protocol answers each request on its notify
    # characteristic.
    for path in devices[record['device']]['gatt']:
        answering = characteristics.get(path)
        if answering is None or answering['mode'] != 'answer' or not answering['notifying']:
            continue
        if answering['sent'] < len(answering['frames']):
            notify(mockobject.objects[path], answering['frames'][answering['sent']])
            answering['sent'] += 1


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='o')
def AddLeAdapter(self, name):
    '''Adds a powered adapter ("hci0") that discovers the radio's devices.'''
    path = bluez5.AddAdapter(self, name, 'Stand-in')
    adapter = mockobject.objects[path]
    adapter.filters = []
    adapter.AddMethods(ADAPTER_IFACE, [
        ('StartDiscovery', '', '', start_discovery),
        ('StopDiscovery', '', '', stop_discovery),
        ('SetDiscoveryFilter', 'a{sv}', '', set_discovery_filter),
    ])
    radio[path] = []
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='sssasb', out_signature='o')
def AddLeDevice(self, adapter_path, address, name, uuids, name_later):
    '''Puts an advertiser in range of an adapter: it appears on the bus when
    a discovery hears it, with its name at once or some rounds later.'''
    path = adapter_path + '/dev_' + address.replace(':', '_').upper()
    record = {
        'path': path, 'address': address, 'name': name,
        'uuids': [str(u).lower() for u in uuids], 'name_later': bool(name_later),
        'named': False, 'rounds': 0, 'gatt': [], 'connects': [], 'link_lifetime_ms': 0,
        'link_counting': False, 'drops': [],
    }
    radio[adapter_path].append(record)
    devices[path] = record
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='ossasaays', out_signature='o')
def AddCharacteristic(self, device_path, service_uuid, uuid, flags, frames, mode):
    '''Adds a characteristic (and its service, once) to a device. `mode`:
    "stream" notifies the frames one by one once notifications start,
    "answer" notifies the next frame after each write to the device, "" none.'''
    record = devices[device_path]
    service_uuid = service_uuid.lower()
    handle = 0x10 * (len(record['gatt']) + 1)
    service_path = None
    for path in record['gatt']:
        obj = mockobject.objects[path]
        if obj.interface == SERVICE_IFACE and obj.props[SERVICE_IFACE]['UUID'] == service_uuid:
            service_path = path
    if service_path is None:
        service_path = f'{device_path}/service{handle:04x}'
        manager().AddObject(service_path, SERVICE_IFACE, {
            'UUID': dbus.String(service_uuid, variant_level=1),
            'Device': dbus.ObjectPath(device_path, variant_level=1),
            'Primary': dbus.Boolean(True, variant_level=1),
        }, [])
        record['gatt'].append(service_path)
        handle += 1
    path = f'{service_path}/char{handle + 1:04x}'
    manager().AddObject(path, CHARACTERISTIC_IFACE, {
        'UUID': dbus.String(uuid.lower(), variant_level=1),
        'Service': dbus.ObjectPath(service_path, variant_level=1),
        'Flags': dbus.Array(flags, signature='s', variant_level=1),
        'Value': dbus.Array([], signature='y', variant_level=1),
        'Notifying': dbus.Boolean(False, variant_level=1),
    }, [
        ('StartNotify', '', '', start_notify),
        ('StopNotify', '', '', stop_notify),
        ('WriteValue', 'aya{sv}', '', write_value),
    ])
    record['gatt'].append(path)
    if record['path'] in mockobject.objects:
        for added in (service_path, path):
            obj = mockobject.objects[added]
            manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
                dbus.ObjectPath(added), {obj.interface: obj.props[obj.interface]}])
    characteristics[path] = {
        'device': device_path, 'mode': mode, 'frames': [bytes(f) for f in frames],
        'notifying': False, 'sent': 0, 'writes': [],
    }
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='ou', out_signature='')
def SetLinkLifetime(self, device_path, milliseconds):
    '''Every later connection of the device drops this long after the
    central subscribed to its notifications.'''
    devices[device_path]['link_lifetime_ms'] = int(milliseconds)


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='ad')
def ConnectTimes(self, device_path):
    '''The monotonic seconds of each Connect the device accepted.'''
    return dbus.Array(devices[device_path]['connects'], signature='d')


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='ad')
def DropTimes(self, device_path):
    '''The monotonic seconds at which each of the device's links ended.'''
    return dbus.Array(devices[device_path]['drops'], signature='d')


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='a(ays)')
def Writes(self, characteristic_path):
    '''Every value written to the characteristic, with its write type.'''
    return dbus.Array([(dbus.ByteArray(value), kind)
                       for value, kind in characteristics[characteristic_path]['writes']],
                      signature='(ays)')


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='aa{sv}')
def DiscoveryFilters(self, adapter_path):
    '''Every discovery filter the adapter was given, in order.'''
    return dbus.Array(mockobject.objects[adapter_path].filters, signature='a{sv}')
