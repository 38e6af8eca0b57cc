"""What a node accepts: the sizes and ranges the tool checks before sending, and names in its words."""

MAX_NODES = 1000  # of one `ombrix mesh`
MAX_NAME_BYTES = 31
MAX_TEXT_BYTES = 160  # a direct message; its fifth and later attempts carry 2 bytes less
LATE_ATTEMPT_TEXT_BYTES = 158
CHANNEL_SLOTS = 40
CHANNEL_SECRET_BYTES = 16
TX_POWER_DBM = (-9, 22)
FREQ_MHZ = (150.0, 2500.0)
BW_KHZ = (7.0, 500.0)
SF = (5, 12)
CR = (5, 8)
OFFLINE_QUEUE = 16  # messages a node keeps for its application
