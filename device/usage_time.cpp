// The usage-time record: how long the radio was on, as one 16-byte record
// in the platform's event log, with a check word a reader can verify.
#include "device/qzv_stream.h"

#define USAGE_TIME_RECORD_CONSTANT 1u
#define USAGE_TIME_ZONE_USER 0u
#define USAGE_TIME_ZONE_CE 0x40000000u

// MSB first, from 0, no reflection and no final XOR. Run over a record
// with its check still zero it gives the CRC of the first twelve bytes;
// run over a record whose check holds ~CRC it ends at 0xFFFFFFFF.
DWORD UsageRecordCrc(const BYTE* pData, DWORD cbData)
{
    DWORD dwCrc = 0;
    for (DWORD i = 0; i < cbData; i++) {
        for (int iBit = 7; iBit >= 0; iBit--) {
            DWORD dwTop = dwCrc & 0x80000000u;
            dwCrc = (dwCrc << 1) | ((pData[i] >> iBit) & 1u);
            if (dwTop != 0) {
                dwCrc ^= USAGE_TIME_CRC_POLYNOMIAL;
            }
        }
    }
    return dwCrc;
}

void LogUsageTime(DWORD dwSeconds)
{
    USAGE_TIME_RECORD record;
    record.dwCode = USAGE_TIME_RECORD_CODE;
    record.dwSeconds = dwSeconds;
    record.dwConstant = USAGE_TIME_RECORD_CONSTANT;
    record.abCheck[0] = 0;
    record.abCheck[1] = 0;
    record.abCheck[2] = 0;
    record.abCheck[3] = 0;

    DWORD dwCheck = ~UsageRecordCrc((const BYTE*)&record, sizeof(record));
    record.abCheck[0] = (BYTE)(dwCheck >> 24);
    record.abCheck[1] = (BYTE)(dwCheck >> 16);
    record.abCheck[2] = (BYTE)(dwCheck >> 8);
    record.abCheck[3] = (BYTE)dwCheck;

    CeLogData(FALSE, USAGE_TIME_EVENT_ID, &record, sizeof(record), USAGE_TIME_ZONE_USER,
              USAGE_TIME_ZONE_CE, 0, FALSE);
}
