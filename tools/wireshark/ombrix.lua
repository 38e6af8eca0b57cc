-- Wireshark dissector for Ombrix mesh packets carried in LoRaTap captures (link type 270), such as
-- those `simradio-ether --pcap` and `--pcap-dir` write.
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/ (made if missing), or load it for one
-- run with `tshark -X lua_script:ombrix.lua` / `wireshark -X lua_script:ombrix.lua`.
--
-- It claims LoRaTap frames of the mesh's sync word (0x12 unless changed under Preferences >
-- Protocols > Ombrix) and shows the header, transport codes, path and, per payload type, what is
-- sent in the clear. Encrypted content stays opaque. Where Wireshark's own LoRaTap dissector stops
-- after the version 0 fields, the version 1 fields (coding rate, CRC flags) are shown here too.

local ombrix = Proto("ombrix", "Ombrix mesh packet")

local ROUTE_TYPES = {
  [0] = "Flood with transport codes",
  [1] = "Flood",
  [2] = "Direct",
  [3] = "Direct with transport codes",
}

local PAYLOAD_TYPES = {
  [0] = "Request",
  [1] = "Response",
  [2] = "Text",
  [3] = "Ack",
  [4] = "Advert",
  [5] = "Group text",
  [6] = "Group data",
  [7] = "Anonymous request",
  [8] = "Path return",
  [9] = "Trace",
  [10] = "Multipart",
  [11] = "Control",
  [15] = "Raw",
}

local NODE_TYPES = {[0] = "None", [1] = "Chat", [3] = "Room server"}

local CRC_STATES = {[0] = "Not given", [1] = "OK", [2] = "Bad", [4] = "No CRC"}

local T = {
  REQUEST = 0, RESPONSE = 1, TEXT = 2, ACK = 3, ADVERT = 4, GROUP_TEXT = 5, GROUP_DATA = 6,
  ANON_REQUEST = 7, PATH_RETURN = 8, TRACE = 9, MULTIPART = 10, CONTROL = 11, RAW = 15,
}

local ADVERT_FIXED_BYTES = 100 -- key, timestamp, signature
local ADVERT_DATA_MAX = 32

local f = {
  header = ProtoField.uint8("ombrix.header", "Header", base.HEX),
  route = ProtoField.uint8("ombrix.route", "Route type", base.DEC, ROUTE_TYPES, 0x03),
  payload_type = ProtoField.uint8("ombrix.payload_type", "Payload type", base.DEC, PAYLOAD_TYPES, 0x3C),
  version = ProtoField.uint8("ombrix.version", "Payload version", base.DEC, nil, 0xC0),
  transport_code = ProtoField.uint16("ombrix.transport_code", "Transport code", base.HEX),
  path_len = ProtoField.uint8("ombrix.path_len", "Path length", base.HEX),
  hash_size = ProtoField.uint8("ombrix.path.hash_size", "Hash size", base.DEC),
  hash_count = ProtoField.uint8("ombrix.path.hash_count", "Hash count", base.DEC, nil, 0x3F),
  path = ProtoField.bytes("ombrix.path", "Path"),
  hop = ProtoField.bytes("ombrix.path.hop", "Hop"),
  hop_snr = ProtoField.double("ombrix.path.snr", "Hop SNR (dB)"),
  payload = ProtoField.bytes("ombrix.payload", "Payload"),

  dest_hash = ProtoField.uint8("ombrix.dest_hash", "Destination hash", base.HEX),
  src_hash = ProtoField.uint8("ombrix.src_hash", "Source hash", base.HEX),
  channel_hash = ProtoField.uint8("ombrix.channel_hash", "Channel hash", base.HEX),
  sender_key = ProtoField.bytes("ombrix.sender_key", "Sender public key"),
  mac = ProtoField.bytes("ombrix.mac", "MAC"),
  ciphertext = ProtoField.bytes("ombrix.ciphertext", "Ciphertext"),

  ack_code = ProtoField.uint32("ombrix.ack.code", "Ack code", base.HEX),
  remaining = ProtoField.uint8("ombrix.multipart.remaining", "Copies still to come", base.DEC, nil, 0xF0),
  inner_type = ProtoField.uint8("ombrix.multipart.type", "Inner payload type", base.DEC, PAYLOAD_TYPES, 0x0F),

  advert_key = ProtoField.bytes("ombrix.advert.key", "Public key"),
  advert_timestamp = ProtoField.absolute_time("ombrix.advert.timestamp", "Timestamp", base.UTC),
  advert_signature = ProtoField.bytes("ombrix.advert.signature", "Signature"),
  advert_flags = ProtoField.uint8("ombrix.advert.flags", "Flags", base.HEX),
  node_type = ProtoField.uint8("ombrix.advert.type", "Node type", base.DEC, NODE_TYPES, 0x0F),
  has_location = ProtoField.bool("ombrix.advert.has_location", "Location", 8, nil, 0x10),
  has_feat1 = ProtoField.bool("ombrix.advert.has_feat1", "Feature 1", 8, nil, 0x20),
  has_feat2 = ProtoField.bool("ombrix.advert.has_feat2", "Feature 2", 8, nil, 0x40),
  has_name = ProtoField.bool("ombrix.advert.has_name", "Name", 8, nil, 0x80),
  lat = ProtoField.double("ombrix.advert.lat", "Latitude (degrees)"),
  lon = ProtoField.double("ombrix.advert.lon", "Longitude (degrees)"),
  feat1 = ProtoField.uint16("ombrix.advert.feat1", "Feature value 1", base.HEX),
  feat2 = ProtoField.uint16("ombrix.advert.feat2", "Feature value 2", base.HEX),
  name = ProtoField.string("ombrix.advert.name", "Name", base.UNICODE),

  trace_tag = ProtoField.uint32("ombrix.trace.tag", "Tag", base.HEX),
  trace_auth = ProtoField.uint32("ombrix.trace.auth", "Auth code", base.HEX),
  trace_flags = ProtoField.uint8("ombrix.trace.flags", "Flags", base.HEX),
  trace_hash_size = ProtoField.uint8("ombrix.trace.hash_size", "Hop hash size", base.DEC),
  trace_hop = ProtoField.bytes("ombrix.trace.hop", "Hop hash"),

  zero_hop = ProtoField.bool("ombrix.control.zero_hop", "Direct neighbours only", 8, nil, 0x80),
  data = ProtoField.bytes("ombrix.data", "Data"),

  lt_timestamp = ProtoField.uint32("ombrix.loratap.timestamp", "Timestamp (us)", base.DEC),
  lt_channel = ProtoField.uint8("ombrix.loratap.channel", "Channel", base.DEC),
  lt_radio = ProtoField.uint8("ombrix.loratap.radio", "Radio", base.DEC),
  lt_cr = ProtoField.uint8("ombrix.loratap.cr", "Coding rate 4/n (0: none)", base.DEC),
  lt_flags = ProtoField.uint8("ombrix.loratap.flags", "Flags", base.HEX),
  lt_implicit = ProtoField.bool("ombrix.loratap.implicit_header", "Implicit header", 8, nil, 0x02),
  lt_crc = ProtoField.uint8("ombrix.loratap.crc", "CRC", base.DEC, CRC_STATES, 0x1C),
}
ombrix.fields = {}
for _, field in pairs(f) do table.insert(ombrix.fields, field) end

local e_malformed = ProtoExpert.new("ombrix.malformed", "Malformed packet", expert.group.MALFORMED,
                                    expert.severity.ERROR)
local e_truncated = ProtoExpert.new("ombrix.truncated", "Frame cut short: only part of it was captured",
                                    expert.group.MALFORMED, expert.severity.WARN)
ombrix.experts = {e_malformed, e_truncated}

ombrix.prefs.sync_word = Pref.uint("LoRa sync word", 0x12, "The one-byte sync word of the mesh")

local loratap_version = Field.new("loratap.version")
local loratap_header_length = Field.new("loratap.header_length")

local LORATAP_V0_LENGTH = 15
local LORATAP_V1_EXTRA = 8

-- Wireshark's LoRaTap dissector (4.0) hands over everything after the version 0 fields, so a
-- version 1 header's extra fields come first; a newer one skips them itself.
local function loratapExtraBytes(tvb)
  local version, header_length = loratap_version(), loratap_header_length()
  if not version or version.value ~= 1 or not header_length then return 0 end
  local extra = header_length.value - tvb:offset()
  if extra == LORATAP_V1_EXTRA then return extra end
  return 0
end

local function addLoraTapExtra(tvb, tree)
  local t = tree:add(ombrix, tvb(0, LORATAP_V1_EXTRA), "LoRaTap version 1 fields")
  t:add(f.lt_timestamp, tvb(0, 4))
  t:add(f.lt_channel, tvb(4, 1))
  t:add(f.lt_radio, tvb(5, 1))
  t:add(f.lt_cr, tvb(6, 1))
  local flags = t:add(f.lt_flags, tvb(7, 1))
  flags:add(f.lt_implicit, tvb(7, 1))
  flags:add(f.lt_crc, tvb(7, 1))
end

local function hex(v, digits) return string.format("0x%0" .. digits .. "x", v) end

-- Whether the single-bit mask is set in value (Lua's own bit operators vary between versions).
local function hasBit(value, mask) return math.floor(value / mask) % 2 == 1 end

-- Each returns a short summary for the Info column.

local function peerDatagram(tvb, tree)
  if tvb:len() < 5 then return nil end
  tree:add(f.dest_hash, tvb(0, 1))
  tree:add(f.src_hash, tvb(1, 1))
  tree:add(f.mac, tvb(2, 2))
  tree:add(f.ciphertext, tvb(4))
  return string.format("%s -> %s", hex(tvb(1, 1):uint(), 2), hex(tvb(0, 1):uint(), 2))
end

local function anonRequest(tvb, tree)
  if tvb:len() < 36 then return nil end
  tree:add(f.dest_hash, tvb(0, 1))
  tree:add(f.sender_key, tvb(1, 32))
  tree:add(f.mac, tvb(33, 2))
  tree:add(f.ciphertext, tvb(35))
  return string.format("to %s from key %s...", hex(tvb(0, 1):uint(), 2), tostring(tvb(1, 4):bytes()))
end

local function groupDatagram(tvb, tree)
  if tvb:len() < 4 then return nil end
  tree:add(f.channel_hash, tvb(0, 1))
  tree:add(f.mac, tvb(1, 2))
  tree:add(f.ciphertext, tvb(3))
  return "channel " .. hex(tvb(0, 1):uint(), 2)
end

local function ack(tvb, tree)
  if tvb:len() < 4 then return nil end
  tree:add_le(f.ack_code, tvb(0, 4))
  if tvb:len() > 4 then tree:add(f.data, tvb(4)) end
  return "code " .. hex(tvb(0, 4):le_uint(), 8)
end

local function multipart(tvb, tree)
  if tvb:len() < 1 then return nil end
  tree:add(f.remaining, tvb(0, 1))
  tree:add(f.inner_type, tvb(0, 1))
  local inner = tvb(0, 1):uint() % 16
  if inner == T.ACK and tvb:len() >= 5 then
    tree:add_le(f.ack_code, tvb(1, 4))
    return string.format("ack code %s, %d more", hex(tvb(1, 4):le_uint(), 8), math.floor(tvb(0, 1):uint() / 16))
  end
  if tvb:len() > 1 then tree:add(f.data, tvb(1)) end
  return ""
end

local function advertData(tvb, tree)
  local flags = tvb(0, 1):uint()
  local t = tree:add(f.advert_flags, tvb(0, 1))
  t:add(f.node_type, tvb(0, 1))
  t:add(f.has_location, tvb(0, 1))
  t:add(f.has_feat1, tvb(0, 1))
  t:add(f.has_feat2, tvb(0, 1))
  t:add(f.has_name, tvb(0, 1))
  local at = 1
  local function take(n)
    if at + n > tvb:len() then return nil end
    local r = tvb(at, n)
    at = at + n
    return r
  end
  local fields = {}
  if hasBit(flags, 0x10) then
    local lat, lon = take(4), take(4)
    if not lon then return nil end
    tree:add(f.lat, lat, lat:le_int() / 1e6)
    tree:add(f.lon, lon, lon:le_int() / 1e6)
    table.insert(fields, string.format("at %.6f,%.6f", lat:le_int() / 1e6, lon:le_int() / 1e6))
  end
  if hasBit(flags, 0x20) then
    local r = take(2)
    if not r then return nil end
    tree:add_le(f.feat1, r)
  end
  if hasBit(flags, 0x40) then
    local r = take(2)
    if not r then return nil end
    tree:add_le(f.feat2, r)
  end
  if hasBit(flags, 0x80) and at < tvb:len() then
    local r = tvb(at)
    tree:add_packet_field(f.name, r, ENC_UTF_8)
    table.insert(fields, 1, r:string(ENC_UTF_8))
  end
  return table.concat(fields, " ")
end

local function advert(tvb, tree)
  if tvb:len() < ADVERT_FIXED_BYTES then return nil end
  tree:add(f.advert_key, tvb(0, 32))
  tree:add(f.advert_timestamp, tvb(32, 4), NSTime.new(tvb(32, 4):le_uint(), 0))
  tree:add(f.advert_signature, tvb(36, 64))
  if tvb:len() == ADVERT_FIXED_BYTES then return "key " .. tostring(tvb(0, 4):bytes()) .. "..." end
  local data_len = math.min(tvb:len() - ADVERT_FIXED_BYTES, ADVERT_DATA_MAX)
  local t = tree:add(ombrix, tvb(ADVERT_FIXED_BYTES, data_len), "Application data")
  local summary = advertData(tvb(ADVERT_FIXED_BYTES, data_len):tvb(), t)
  if not summary then t:add_proto_expert_info(e_malformed, "fields run past the application data") end
  return summary or ""
end

local function trace(tvb, tree)
  if tvb:len() < 9 then return nil end
  tree:add_le(f.trace_tag, tvb(0, 4))
  tree:add_le(f.trace_auth, tvb(4, 4))
  tree:add(f.trace_flags, tvb(8, 1))
  local size = 2 ^ (tvb(8, 1):uint() % 4)
  tree:add(f.trace_hash_size, tvb(8, 1), size)
  for at = 9, tvb:len() - size, size do tree:add(f.trace_hop, tvb(at, size)) end
  return "tag " .. hex(tvb(0, 4):le_uint(), 8)
end

local function control(tvb, tree)
  if tvb:len() >= 1 then
    tree:add(f.zero_hop, tvb(0, 1))
    tree:add(f.data, tvb(0))
  end
  return ""
end

local function raw(tvb, tree)
  if tvb:len() >= 1 then tree:add(f.data, tvb(0)) end
  return ""
end

local PAYLOADS = {
  [T.REQUEST] = peerDatagram,
  [T.RESPONSE] = peerDatagram,
  [T.TEXT] = peerDatagram,
  [T.PATH_RETURN] = peerDatagram,
  [T.ANON_REQUEST] = anonRequest,
  [T.GROUP_TEXT] = groupDatagram,
  [T.GROUP_DATA] = groupDatagram,
  [T.ACK] = ack,
  [T.MULTIPART] = multipart,
  [T.ADVERT] = advert,
  [T.TRACE] = trace,
  [T.CONTROL] = control,
  [T.RAW] = raw,
}

-- truncated: the frame was cut short, so running out of bytes is no fault of the packet.
local function addPath(tvb, at, tree, payload_type, truncated)
  local path_len = tvb(at, 1):uint()
  local size, count = math.floor(path_len / 64) + 1, path_len % 64
  local t = tree:add(f.path_len, tvb(at, 1))
  t:add(f.hash_size, tvb(at, 1), size)
  t:add(f.hash_count, tvb(at, 1))
  if size == 4 then
    t:add_proto_expert_info(e_malformed, "hash size 4 does not exist")
    return nil
  end
  local bytes = size * count
  if at + 1 + bytes > tvb:len() then
    if not truncated then t:add_proto_expert_info(e_malformed, "the path runs past the frame") end
    return nil
  end
  if bytes > 0 then
    local p = tree:add(f.path, tvb(at + 1, bytes))
    for i = 0, count - 1 do
      local hop = tvb(at + 1 + i * size, size)
      if payload_type == T.TRACE then
        p:add(f.hop_snr, hop, hop:int() / 4)
      else
        p:add(f.hop, hop)
      end
    end
  end
  return at + 1 + bytes, count
end

function ombrix.dissector(tvb, pinfo, tree)
  local extra = loratapExtraBytes(tvb)
  local captured, sent = tvb:len() - extra, tvb:reported_len() - extra
  if extra > 0 then
    addLoraTapExtra(tvb, tree)
    if captured <= 0 then return end
    tvb = tvb(extra):tvb()
  end
  if captured < 2 then return end
  pinfo.cols.protocol = "Ombrix"
  local root = tree:add(ombrix, tvb(), "Ombrix mesh packet")
  local truncated = captured < sent
  if truncated then
    root:add_proto_expert_info(e_truncated, string.format("%d of %d bytes captured", captured, sent))
  end

  local header = tvb(0, 1):uint()
  local route, payload_type, version = header % 4, math.floor(header / 4) % 16, math.floor(header / 64)
  local h = root:add(f.header, tvb(0, 1))
  h:add(f.route, tvb(0, 1))
  h:add(f.payload_type, tvb(0, 1))
  h:add(f.version, tvb(0, 1))
  local type_name = PAYLOAD_TYPES[payload_type] or ("Type " .. payload_type)
  pinfo.cols.info = string.format("%s (%s)", type_name, string.lower(ROUTE_TYPES[route]))
  if version ~= 0 then h:add_proto_expert_info(e_malformed, "only payload version 0 exists") end

  local at = 1
  if route == 0 or route == 3 then
    if tvb:len() < 6 then
      if not truncated then root:add_proto_expert_info(e_malformed, "too short for its transport codes") end
      return
    end
    root:add_le(f.transport_code, tvb(1, 2))
    root:add_le(f.transport_code, tvb(3, 2))
    at = 5
  end
  local payload_at, hops = addPath(tvb, at, root, payload_type, truncated)
  if not payload_at then return end
  if hops > 0 and payload_type ~= T.TRACE then pinfo.cols.info:append(string.format(", %d hops", hops)) end
  if payload_at >= tvb:len() then return end

  local payload = tvb(payload_at)
  local p = root:add(f.payload, payload)
  p:set_text(string.format("%s payload (%d bytes)", type_name, payload:len()))
  local parse = PAYLOADS[payload_type]
  if not parse then return end
  local summary = parse(payload:tvb(), p)
  if not summary then
    if not truncated then p:add_proto_expert_info(e_malformed, "too short for a " .. type_name .. " payload") end
  elseif summary ~= "" then
    pinfo.cols.info:append(": " .. summary)
  end
end

local registered_sync_word = nil

local function register()
  local by_sync_word = DissectorTable.get("loratap.syncword")
  if registered_sync_word then by_sync_word:remove(registered_sync_word, ombrix) end
  registered_sync_word = ombrix.prefs.sync_word
  by_sync_word:add(registered_sync_word, ombrix)
end

function ombrix.prefs_changed() register() end

register()
