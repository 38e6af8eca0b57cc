"""What a node's refusal (RSP_ERROR and its code) means, in words, for the command that was refused.

The node answers with one byte; the sentence says what was wrong and, where there is one, the range
that is allowed. A command without its own sentence for a code gets the code's general one."""

from . import limits

GENERAL = {
    "ERR_UNSUPPORTED": "the node does not have this command, or a value of it is of a kind it does not take",
    "ERR_NOT_FOUND": "the node has no such contact, channel, connection or path",
    "ERR_NO_RESOURCE": "the node has no room for it now (no free packet, a full table, or a payload too long)",
    "ERR_WRONG_STATE": "the node is in the middle of something else (a contact list streaming, or no signing begun)",
    "ERR_STORAGE": "the node could not write its files (its storage is full or failing); nothing was changed",
    "ERR_BAD_ARGUMENT": "a value is out of range or malformed",
}

_RADIO = (f"the radio values are out of range: frequency {limits.FREQ_MHZ[0]:g} to {limits.FREQ_MHZ[1]:g} MHz, "
          f"bandwidth {limits.BW_KHZ[0]:g} to {limits.BW_KHZ[1]:g} kHz, spreading factor {limits.SF[0]} to "
          f"{limits.SF[1]}, coding rate {limits.CR[0]} to {limits.CR[1]}; repeating only on a band that allows it "
          f"(`CMD_REPEAT_BANDS_GET`)")

BY_COMMAND = {
    ("CMD_DM_SEND", "ERR_NOT_FOUND"): "the node has no contact with that key",
    ("CMD_DM_SEND", "ERR_UNSUPPORTED"): ("the text is empty, or its kind is neither plain text (0) nor command "
                                         "text (1)"),
    ("CMD_DM_SEND", "ERR_NO_RESOURCE"): (f"the message could not be sent: a text has at most "
                                         f"{limits.MAX_TEXT_BYTES} bytes ({limits.LATE_ATTEMPT_TEXT_BYTES} from "
                                         f"the fifth attempt on), or the node has no free packet"),
    ("CMD_CHANNEL_TEXT_SEND", "ERR_NOT_FOUND"): (f"no channel is set in that slot (slots 0 to "
                                                 f"{limits.CHANNEL_SLOTS - 1}), or the node could not send"),
    ("CMD_CHANNEL_GET", "ERR_NOT_FOUND"): f"a channel slot is from 0 to {limits.CHANNEL_SLOTS - 1}",
    ("CMD_CHANNEL_PUT", "ERR_NOT_FOUND"): f"a channel slot is from 0 to {limits.CHANNEL_SLOTS - 1}",
    ("CMD_CHANNEL_PUT", "ERR_UNSUPPORTED"): f"a channel secret has {limits.CHANNEL_SECRET_BYTES} bytes",
    ("CMD_NAME_SET", "ERR_UNSUPPORTED"): f"a name has 1 to {limits.MAX_NAME_BYTES} bytes",
    ("CMD_TXPOWER_SET", "ERR_BAD_ARGUMENT"): (f"the transmit power is out of range: {limits.TX_POWER_DBM[0]} "
                                              f"to {limits.TX_POWER_DBM[1]} dBm"),
    ("CMD_POSITION_SET", "ERR_BAD_ARGUMENT"): "a latitude is from -90 to 90 and a longitude from -180 to 180 degrees",
    ("CMD_RADIO_SET", "ERR_BAD_ARGUMENT"): _RADIO,
    ("CMD_CLOCK_SET", "ERR_BAD_ARGUMENT"): "the node's clock only moves forward",
    ("CMD_CONTACT_PUT", "ERR_NO_RESOURCE"): "the node's contact table is full",
    ("CMD_CONTACT_DELETE", "ERR_NOT_FOUND"): "the node has no contact with that key",
    ("CMD_CONTACT_SHARE", "ERR_NO_RESOURCE"): "the node keeps no advert of that contact to share (or has no free packet)",
    ("CMD_CONTACT_EXPORT", "ERR_NOT_FOUND"): "the node keeps no advert of that contact",
    ("CMD_CONTACT_IMPORT", "ERR_BAD_ARGUMENT"): "the bytes are not an advert the node can read",
    ("CMD_TRACE_SEND", "ERR_BAD_ARGUMENT"): "a trace path has 1 to 64 hops of whole hash bytes",
    ("CMD_LOGIN_SEND", "ERR_NOT_FOUND"): "the node has no contact with that key",
    ("CMD_STATUS_ASK", "ERR_NOT_FOUND"): "the node has no contact with that key",
    ("CMD_TELEMETRY_ASK", "ERR_NOT_FOUND"): "the node has no contact with that key",
    ("CMD_STATS_GET", "ERR_BAD_ARGUMENT"): "the statistics are of kind 0 (core), 1 (radio) or 2 (packets)",
    ("CMD_CONTACT_LIST", "ERR_WRONG_STATE"): "another contact list is streaming on this connection",
}


def explain(command, error):
    """The sentence for `command` (its name) refused with `error` (a name such as ERR_NOT_FOUND)."""
    return BY_COMMAND.get((command, error)) or GENERAL.get(error) or f"the node refused it with {error}"
