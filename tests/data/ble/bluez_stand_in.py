'''A BlueZ stand-in for the tests of the companion's Bluetooth LE central.

The bluez5 template of python-dbusmock gives the object manager and the
adapters; this adds what an LE central meets, the way BlueZ 5.66 shows it:

- devices appear only while an adapter discovers and hears them (filtered
  by the discovery filter's UUIDs), are heard again every few hundred
  milliseconds with their RSSI re-sent even when unchanged, and may get
  their name later;
- a device nobody is connected to is removed a while after it was last
  heard or its link ended (BlueZ's temporary-device time-out, 30 s; a
  setting here);
- Connect is answered once the link is up; the GATT objects appear only
  afterwards, when the service discovery of that connection is done, and
  ServicesResolved turns true last; when the link ends they go again;
- a Connect while the link is up (also one another client of BlueZ holds)
  is refused with AlreadyConnected;
- Disconnect is answered once the link is down, and refused with
  NotConnected when there is no link;
- StartDiscovery is answered once the discovery runs, and a StopDiscovery
  or another StartDiscovery meanwhile is refused with InProgress;
- while the radio is off every discovery and connect is refused with
  NotReady;
- a device out of range is not heard, and a Connect to it is given up with
  Failed "le-connection-abort-by-local".

GATT characteristics notify recorded frames, either as a stream once
notifications start or one frame per write to the device.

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
EXPIRY_PERIOD_MS = 100

# What a test may change with Configure; the values of BlueZ and of a
# controller answering promptly.
settings = {
    'TemporaryTimeout': 30.0,     # seconds a device is kept after it was last heard
    'DiscoveryStartMs': 20,       # until StartDiscovery is answered
    'LinkUpMs': 50,               # until an accepted Connect is answered
    'ResolveMs': 300,             # from the answered Connect to ServicesResolved
    'AbortMs': 2000,              # until a Connect to a silent device is given up
}

# adapter path -> list of device records (dicts) in range of that adapter
radio = {}
# device path -> record
devices = {}
# characteristic path -> record
characteristics = {}


def load(mock, parameters):
    bluez5.load(mock, parameters)
    mock.radio_timer = None
    GLib.timeout_add(EXPIRY_PERIOD_MS, expire_tick)


def fail(name, message):
    return dbus.exceptions.DBusException(message, name='org.bluez.Error.' + name)


def emit_changed(obj, interface, changed):
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [interface, changed, dbus.Array([], signature='s')])


def set_props(obj, interface, changed):
    for name, value in changed.items():
        obj.props[interface][name] = value
    emit_changed(obj, interface, changed)


def manager():
    return mockobject.objects['/']


def add_async_method(obj, interface, name, in_sig, out_sig, function):
    '''A method answered later: `function(obj, *args, reply, error)`.'''
    method = dbus.service.method(interface, in_signature=in_sig, out_signature=out_sig,
                                 async_callbacks=('reply', 'error'))(function)
    obj.methods.setdefault(interface, {})[name] = (in_sig, out_sig, '', method)


def later(milliseconds, action):
    def run():
        action()
        return False
    GLib.timeout_add(int(milliseconds), run)


def powered(adapter_path):
    adapter = mockobject.objects.get(adapter_path)
    return adapter is not None and bool(adapter.props[ADAPTER_IFACE]['Powered'])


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
            if not record['in_range'] or not wanted_by_filter(adapter, record):
                continue
            record['rounds'] += 1
            record['last_seen'] = time.monotonic()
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
                # A filtered discovery reports every advertisement's RSSI,
                # changed or not.
                device = mockobject.objects[record['path']]
                set_props(device, DEVICE_IFACE, {'RSSI': dbus.Int16(-60, variant_level=1)})
    return any(mockobject.objects[p].props[ADAPTER_IFACE]['Discovering']
               for p in radio if p in mockobject.objects)


def expire_tick():
    '''Removes the devices BlueZ would forget: unconnected and not heard
    for the temporary time-out.'''
    now = time.monotonic()
    for record in devices.values():
        path = record['path']
        if path not in mockobject.objects or record['connected']:
            continue
        if now - max(record['last_seen'], record['link_ended']) < settings['TemporaryTimeout']:
            continue
        manager().RemoveObject(path)
        record['removals'].append(now)
        manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [
            dbus.ObjectPath(path), dbus.Array([DEVICE_IFACE], signature='s')])
    return True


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
    manager().AddObject(record['path'], DEVICE_IFACE, properties, [])
    device = mockobject.objects[record['path']]
    add_async_method(device, DEVICE_IFACE, 'Connect', '', '', device_connect)
    add_async_method(device, DEVICE_IFACE, 'Disconnect', '', '', device_disconnect)
    manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
        dbus.ObjectPath(record['path']), {DEVICE_IFACE: properties}])


# --- discovery -------------------------------------------------------------------

def start_discovery(adapter, reply, error):
    if not powered(adapter.path):
        error(fail('NotReady', 'Resource Not Ready'))
        return
    if adapter.starting or adapter.props[ADAPTER_IFACE]['Discovering']:
        error(fail('InProgress', 'Operation already in progress'))
        return
    adapter.starting = True

    def started():
        adapter.starting = False
        if not powered(adapter.path):
            error(fail('NotReady', 'Resource Not Ready'))
            return
        set_props(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(True, variant_level=1)})
        reply()
        main = manager()
        if main.radio_timer is None:
            radio_tick()

            def tick():
                if radio_tick():
                    return True
                main.radio_timer = None
                return False
            main.radio_timer = GLib.timeout_add(RADIO_PERIOD_MS, tick)
    later(settings['DiscoveryStartMs'], started)


def stop_discovery(adapter):
    adapter.stops.append(time.monotonic())
    if adapter.starting:
        raise fail('InProgress', 'Operation already in progress')
    if not powered(adapter.path):
        raise fail('NotReady', 'Resource Not Ready')
    if not adapter.props[ADAPTER_IFACE]['Discovering']:
        raise fail('Failed', 'No discovery started')
    set_props(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(False, variant_level=1)})


def set_discovery_filter(adapter, discovery_filter):
    if not powered(adapter.path):
        raise fail('NotReady', 'Resource Not Ready')
    adapter.props[ADAPTER_IFACE]['DiscoveryFilter'] = discovery_filter
    adapter.filters.append(discovery_filter)


# --- links -------------------------------------------------------------------------

def device_connect(device, reply, error):
    record = devices[device.path]
    adapter_path = str(device.props[DEVICE_IFACE]['Adapter'])
    if not powered(adapter_path):
        error(fail('NotReady', 'Resource Not Ready'))
        return
    if record['connected']:
        error(fail('AlreadyConnected', 'Already Connected'))
        return
    if record['pending'] is not None:
        error(fail('InProgress', 'In Progress'))
        return
    if record['refusal'] is not None:
        name, message = record['refusal']
        error(dbus.exceptions.DBusException(message, name=name))
        return
    pending = record['pending'] = {'error': error}

    def still_pending():
        if record['pending'] is not pending:
            return False
        record['pending'] = None
        return True

    if not record['in_range']:
        def abort():
            if still_pending():
                error(fail('Failed', 'le-connection-abort-by-local'))
        later(settings['AbortMs'], abort)
        return

    def link_up():
        if not still_pending():
            return
        record['connects'].append(time.monotonic())
        bring_link_up(device)
        reply()
    later(settings['LinkUpMs'], link_up)


def bring_link_up(device):
    '''Marks the link up and starts the service discovery of this connection.'''
    record = devices[device.path]
    record['connected'] = True
    record['link_counting'] = False
    set_props(device, DEVICE_IFACE, {'Connected': dbus.Boolean(True, variant_level=1)})
    link = record['links'] = record['links'] + 1
    later(settings['ResolveMs'], lambda: resolve(device, link))


def cancel_connect(record, name, message):
    '''Ends a Connect still waiting for its link with this error.'''
    pending = record['pending']
    if pending is not None:
        record['pending'] = None
        pending['error'](fail(name, message))


def resolve(device, link):
    '''The service discovery of a connection: exports the GATT objects.'''
    record = devices[device.path]
    if not record['connected'] or record['links'] != link:
        return
    for gatt in record['gatt']:
        methods = []
        if gatt['interface'] == CHARACTERISTIC_IFACE:
            methods = [
                ('StartNotify', '', '', start_notify),
                ('StopNotify', '', '', stop_notify),
                ('WriteValue', 'aya{sv}', '', write_value),
            ]
        manager().AddObject(gatt['path'], gatt['interface'], dict(gatt['properties']), methods)
        obj = mockobject.objects[gatt['path']]
        manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
            dbus.ObjectPath(gatt['path']), {gatt['interface']: obj.props[gatt['interface']]}])
    set_props(device, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True, variant_level=1)})


def device_disconnect(device, reply, error):
    record = devices[device.path]
    if record['pending'] is not None:
        cancel_connect(record, 'Failed', 'le-connection-abort-by-local')
        reply()
        return
    if not record['connected']:
        error(fail('NotConnected', 'Not Connected'))
        return
    drop_link(device)
    reply()


def drop_link(device):
    record = devices[device.path]
    if not record['connected']:
        return
    record['connected'] = False
    record['drops'].append(time.monotonic())
    record['link_ended'] = time.monotonic()
    set_props(device, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False, variant_level=1)})
    # An unpaired device's GATT database is not kept past its link.
    for gatt in reversed(record['gatt']):
        if gatt['path'] not in mockobject.objects:
            continue
        manager().RemoveObject(gatt['path'])
        manager().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [
            dbus.ObjectPath(gatt['path']), dbus.Array([gatt['interface']], signature='s')])
        kept = characteristics.get(gatt['path'])
        if kept is not None:
            kept['notifying'] = False
            kept['sent'] = 0
    set_props(device, DEVICE_IFACE, {'Connected': dbus.Boolean(False, variant_level=1)})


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
    link = record['links']

    def drop():
        if record['links'] == link:
            drop_link(device)
    later(record['link_lifetime_ms'], drop)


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
    record = characteristics[characteristic.path]
    record['stop_notifies'] += 1
    if not record['notifying']:
        raise fail('Failed', 'No notify session started')
    record['notifying'] = False


def write_value(characteristic, value, options):
    record = characteristics[characteristic.path]
    kind = str(options.get('type', 'request'))
    record['writes'].append((bytes(value), kind))
    # A pad of the vendor protocol answers each request on its notify
    # characteristic.
    for gatt in devices[record['device']]['gatt']:
        answering = characteristics.get(gatt['path'])
        if answering is None or answering['mode'] != 'answer' or not answering['notifying']:
            continue
        if answering['sent'] < len(answering['frames']):
            notify(mockobject.objects[gatt['path']], answering['frames'][answering['sent']])
            answering['sent'] += 1


# --- the test's controls ---------------------------------------------------------------

@dbus.service.method(MOCK_IFACE, in_signature='a{sv}', out_signature='')
def Configure(self, changed):
    '''Changes settings (see `settings`) for everything that follows.'''
    for name, value in changed.items():
        if name not in settings:
            raise dbus.exceptions.DBusException(f'no setting {name}',
                                                name='org.freedesktop.DBus.Mock.NameError')
        settings[name] = float(value)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='o')
def AddLeAdapter(self, name):
    '''Adds a powered adapter ("hci0") that discovers the radio's devices.'''
    path = bluez5.AddAdapter(self, name, 'Stand-in')
    adapter = mockobject.objects[path]
    adapter.filters = []
    adapter.stops = []
    adapter.starting = False
    adapter.AddMethods(ADAPTER_IFACE, [
        ('StopDiscovery', '', '', stop_discovery),
        ('SetDiscoveryFilter', 'a{sv}', '', set_discovery_filter),
    ])
    add_async_method(adapter, ADAPTER_IFACE, 'StartDiscovery', '', '', start_discovery)
    radio[path] = []
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='ob', out_signature='')
def SetPowered(self, adapter_path, on):
    '''Switches the radio: off ends the discovery and every link.'''
    adapter = mockobject.objects[adapter_path]
    changed = {'Powered': dbus.Boolean(bool(on), variant_level=1)}
    if not on and adapter.props[ADAPTER_IFACE]['Discovering']:
        changed['Discovering'] = dbus.Boolean(False, variant_level=1)
    if not on:
        for record in radio[adapter_path]:
            if record['path'] in mockobject.objects:
                drop_link(mockobject.objects[record['path']])
            cancel_connect(record, 'NotReady', 'Resource Not Ready')
    set_props(adapter, ADAPTER_IFACE, changed)


@dbus.service.method(MOCK_IFACE, in_signature='sssasb', out_signature='o')
def AddLeDevice(self, adapter_path, address, name, uuids, name_later):
    '''Puts an advertiser in range of an adapter: it appears on the bus when
    a discovery hears it, with its name at once or some rounds later.'''
    path = adapter_path + '/dev_' + address.replace(':', '_').upper()
    record = {
        'path': path, 'address': address, 'name': name,
        'uuids': [str(u).lower() for u in uuids], 'name_later': bool(name_later),
        'named': False, 'rounds': 0, 'gatt': [], 'connects': [], 'link_lifetime_ms': 0,
        'link_counting': False, 'drops': [], 'removals': [], 'in_range': True,
        'connected': False, 'pending': None, 'links': 0,
        'refusal': None, 'last_seen': 0.0, 'link_ended': 0.0,
    }
    radio[adapter_path].append(record)
    devices[path] = record
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='ob', out_signature='')
def SetInRange(self, device_path, in_range):
    '''Out of range, the device is not heard and cannot be connected.'''
    devices[device_path]['in_range'] = bool(in_range)


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def HoldLink(self, device_path):
    '''Brings up a link to the device (on the bus, not connected) that the
    central did not make, as an earlier run that never disconnected leaves
    one: a Connect is then refused with AlreadyConnected.'''
    record = devices[device_path]
    if record['connected'] or device_path not in mockobject.objects:
        raise dbus.exceptions.DBusException('the device is connected or not on the bus',
                                            name='org.freedesktop.DBus.Mock.NameError')
    bring_link_up(mockobject.objects[device_path])


@dbus.service.method(MOCK_IFACE, in_signature='oss', out_signature='')
def RefuseConnect(self, device_path, error_name, message):
    '''Every later Connect of the device fails with this D-Bus error; an
    empty name accepts them again.'''
    devices[device_path]['refusal'] = (error_name, message) if error_name else None


@dbus.service.method(MOCK_IFACE, in_signature='ossasaays', out_signature='o')
def AddCharacteristic(self, device_path, service_uuid, uuid, flags, frames, mode):
    '''Adds a characteristic (and its service, once) to a device; both are
    on the bus only while a connection has resolved its services. `mode`:
    "stream" notifies the frames one by one once notifications start,
    "answer" notifies the next frame after each write to the device, "" none.'''
    record = devices[device_path]
    service_uuid = service_uuid.lower()
    handle = 0x10 * (len(record['gatt']) + 1)
    service_path = None
    for gatt in record['gatt']:
        if gatt['interface'] == SERVICE_IFACE and gatt['properties']['UUID'] == service_uuid:
            service_path = gatt['path']
    if service_path is None:
        service_path = f'{device_path}/service{handle:04x}'
        record['gatt'].append({'path': service_path, 'interface': SERVICE_IFACE, 'properties': {
            'UUID': dbus.String(service_uuid, variant_level=1),
            'Device': dbus.ObjectPath(device_path, variant_level=1),
            'Primary': dbus.Boolean(True, variant_level=1),
        }})
        handle += 1
    path = f'{service_path}/char{handle + 1:04x}'
    record['gatt'].append({'path': path, 'interface': CHARACTERISTIC_IFACE, 'properties': {
        'UUID': dbus.String(uuid.lower(), variant_level=1),
        'Service': dbus.ObjectPath(service_path, variant_level=1),
        'Flags': dbus.Array(flags, signature='s', variant_level=1),
        'Value': dbus.Array([], signature='y', variant_level=1),
        'Notifying': dbus.Boolean(False, variant_level=1),
    }})
    characteristics[path] = {
        'device': device_path, 'mode': mode, 'frames': [bytes(f) for f in frames],
        'notifying': False, 'sent': 0, 'writes': [], 'stop_notifies': 0,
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


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='ad')
def RemovalTimes(self, device_path):
    '''The monotonic seconds at which the device's object was forgotten.'''
    return dbus.Array(devices[device_path]['removals'], signature='d')


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='ad')
def StopDiscoveryTimes(self, adapter_path):
    '''The monotonic seconds of each StopDiscovery the adapter was sent.'''
    return dbus.Array(mockobject.objects[adapter_path].stops, signature='d')


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='b')
def Discovering(self, adapter_path):
    '''Whether the adapter discovers (or is about to).'''
    adapter = mockobject.objects[adapter_path]
    return bool(adapter.starting or adapter.props[ADAPTER_IFACE]['Discovering'])


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='u')
def StopNotifyCalls(self, characteristic_path):
    '''How often StopNotify was called on the characteristic.'''
    return dbus.UInt32(characteristics[characteristic_path]['stop_notifies'])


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
