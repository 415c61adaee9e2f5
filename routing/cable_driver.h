#pragma once
// Whether the virtual cable's driver is installed: its driver file under
// %SystemRoot%, or one of its two service keys holding any value.
bool cableDriverInstalled();
