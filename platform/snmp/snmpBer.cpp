// BER coding of SNMPv1 messages: the strict decoder of requests (every
// length checked against its container, values checked against their
// types' ranges) and the encoder of answers and traps, which writes from the
// end of the buffer backwards so each length is known when it is written.
#include <cstring>

#include "pf/snmp.h"

namespace {

// ---- decoding ----

struct Reader {
    const uint8_t* p;
    const uint8_t* end;
};

// Reads a tag and its definite length; the content is [r.p, r.p + len).
bool header(Reader& r, uint8_t* tag, uint32_t* len) {
    if (r.end - r.p < 2) return false;
    *tag = *r.p++;
    if ((*tag & 0x1f) == 0x1f) return false;  // multi-octet tags are not SNMP's
    uint8_t b = *r.p++;
    uint32_t n;
    if (b < 0x80) {
        n = b;
    } else {
        int k = b & 0x7f;
        if (k == 0 || k > 4 || r.end - r.p < k) return false;  // indefinite or too long
        n = 0;
        for (int i = 0; i < k; i++) n = n << 8 | *r.p++;
    }
    if (n > (uint32_t)(r.end - r.p)) return false;
    *len = n;
    return true;
}

bool expect(Reader& r, uint8_t want, Reader* inner) {
    uint8_t tag;
    uint32_t len;
    if (!header(r, &tag, &len) || tag != want) return false;
    inner->p = r.p;
    inner->end = r.p + len;
    r.p += len;
    return true;
}

// A signed INTEGER content that fits 32 bits.
bool intContent(const uint8_t* p, uint32_t len, int32_t* v) {
    if (len < 1 || len > 4) return false;
    uint32_t u = (p[0] & 0x80) ? 0xffffffffu : 0;
    for (uint32_t i = 0; i < len; i++) u = u << 8 | p[i];
    *v = (int32_t)u;
    return true;
}

// An unsigned 32-bit content: non-negative, at most 4 octets after a
// leading zero.
bool uintContent(const uint8_t* p, uint32_t len, uint32_t* v) {
    if (len < 1 || len > 5 || (p[0] & 0x80)) return false;
    if (len == 5 && p[0] != 0) return false;
    uint32_t u = 0;
    for (uint32_t i = 0; i < len; i++) u = u << 8 | p[i];
    *v = u;
    return true;
}

bool oidContent(const uint8_t* p, uint32_t len, SnmpOid* o) {
    if (len < 1) return false;
    o->len = 0;
    uint32_t i = 0;
    bool first = true;
    while (i < len) {
        uint64_t v = 0;
        int k = 0;
        for (;;) {
            if (i >= len || ++k > 5) return false;
            uint8_t b = p[i++];
            if (k == 1 && b == 0x80) return false;  // not minimal
            v = v << 7 | (b & 0x7f);
            if (!(b & 0x80)) break;
        }
        if (v > 0xffffffffu) return false;
        if (first) {
            if (o->len + 2 > SNMP_MAX_OID) return false;
            uint32_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
            o->id[o->len++] = a;
            o->id[o->len++] = (uint32_t)(v - 40 * a);
            first = false;
        } else {
            if (o->len + 1 > SNMP_MAX_OID) return false;
            o->id[o->len++] = (uint32_t)v;
        }
    }
    return true;
}

bool readInt(Reader& r, int32_t* v) {
    Reader c;
    return expect(r, SNMP_INTEGER, &c) && intContent(c.p, (uint32_t)(c.end - c.p), v);
}

bool readVb(Reader& r, SnmpVb* vb) {
    Reader seq, name;
    if (!expect(r, SNMP_SEQUENCE, &seq) || !expect(seq, SNMP_OBJECT_ID, &name)) return false;
    if (!oidContent(name.p, (uint32_t)(name.end - name.p), &vb->name)) return false;
    uint8_t tag;
    uint32_t len;
    if (!header(seq, &tag, &len)) return false;
    const uint8_t* c = seq.p;
    seq.p += len;
    if (seq.p != seq.end) return false;
    vb->type = tag;
    vb->data = c;
    vb->dataLen = len;
    switch (tag) {
        case SNMP_INTEGER: return intContent(c, len, &vb->intVal);
        case SNMP_OCTET_STRING:
        case SNMP_OPAQUE: return len <= SNMP_MAX_STRING;
        case SNMP_NULL: return len == 0;
        case SNMP_OBJECT_ID: return oidContent(c, len, &vb->oidVal);
        case SNMP_IP_ADDRESS:
            if (len != 4) return false;
            vb->uintVal = (uint32_t)c[0] << 24 | (uint32_t)c[1] << 16 | (uint32_t)c[2] << 8 | c[3];
            return true;
        case SNMP_COUNTER:
        case SNMP_GAUGE:
        case SNMP_TIMETICKS: return uintContent(c, len, &vb->uintVal);
        default: return false;
    }
}

// ---- encoding ----

struct Writer {
    uint8_t* start;
    uint8_t* p;  // writes go before p
    bool ok;
};

void put(Writer& w, const void* d, uint32_t n) {
    if (!w.ok || (uint32_t)(w.p - w.start) < n) {
        w.ok = false;
        return;
    }
    w.p -= n;
    memcpy(w.p, d, n);
}

void putByte(Writer& w, uint8_t b) { put(w, &b, 1); }

// Writes the tag and length of content that ends at end.
void wrap(Writer& w, uint8_t tag, uint8_t* end) {
    uint32_t n = (uint32_t)(end - w.p);
    if (n < 0x80) {
        putByte(w, (uint8_t)n);
    } else {
        uint8_t b[5];
        int k = 0;
        while (n) {
            b[4 - k++] = (uint8_t)n;
            n >>= 8;
        }
        b[4 - k] = (uint8_t)(0x80 | k);
        put(w, b + 4 - k, (uint32_t)k + 1);
    }
    putByte(w, tag);
}

void putInt(Writer& w, uint8_t tag, int64_t v) {
    uint8_t* end = w.p;
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)((uint64_t)v >> (56 - 8 * i));
    int i = 0;  // the shortest two's complement form
    while (i < 7 && ((b[i] == 0 && !(b[i + 1] & 0x80)) || (b[i] == 0xff && (b[i + 1] & 0x80)))) i++;
    put(w, b + i, (uint32_t)(8 - i));
    wrap(w, tag, end);
}

void putOid(Writer& w, uint8_t tag, const uint32_t* ids, uint32_t len) {
    uint8_t* end = w.p;
    uint32_t first;
    uint32_t i;
    if (len >= 2) {
        first = ids[0] * 40 + ids[1];
        i = 2;
    } else {
        first = len ? ids[0] * 40 : 0;  // a short name is given as x.0
        i = len;
    }
    // Sub-identifiers from the last one back.
    for (uint32_t k = len; k > i; k--) {
        uint32_t v = ids[k - 1];
        uint8_t b[5];
        int n = 0;
        b[4 - n++] = v & 0x7f;
        while (v >>= 7) b[4 - n++] = 0x80 | (v & 0x7f);
        put(w, b + 5 - n, (uint32_t)n);
    }
    {
        uint32_t v = first;
        uint8_t b[5];
        int n = 0;
        b[4 - n++] = v & 0x7f;
        while (v >>= 7) b[4 - n++] = 0x80 | (v & 0x7f);
        put(w, b + 5 - n, (uint32_t)n);
    }
    wrap(w, tag, end);
}

void putValue(Writer& w, const SnmpVb* vb) {
    uint8_t* end = w.p;
    switch (vb->type) {
        case SNMP_INTEGER: putInt(w, SNMP_INTEGER, vb->intVal); return;
        case SNMP_COUNTER:
        case SNMP_GAUGE:
        case SNMP_TIMETICKS: putInt(w, vb->type, (int64_t)vb->uintVal); return;
        case SNMP_IP_ADDRESS: {
            uint8_t b[4] = {(uint8_t)(vb->uintVal >> 24), (uint8_t)(vb->uintVal >> 16),
                            (uint8_t)(vb->uintVal >> 8), (uint8_t)vb->uintVal};
            put(w, b, 4);
            wrap(w, SNMP_IP_ADDRESS, end);
            return;
        }
        case SNMP_OBJECT_ID: putOid(w, SNMP_OBJECT_ID, vb->oidVal.id, vb->oidVal.len); return;
        case SNMP_OCTET_STRING:
        case SNMP_OPAQUE:
            put(w, vb->data, vb->dataLen);
            wrap(w, vb->type, end);
            return;
        default: wrap(w, SNMP_NULL, end); return;
    }
}

void putVbs(Writer& w, const SnmpVb* vbs, int n) {
    uint8_t* end = w.p;
    for (int i = n; i > 0; i--) {
        uint8_t* vend = w.p;
        putValue(w, &vbs[i - 1]);
        putOid(w, SNMP_OBJECT_ID, vbs[i - 1].name.id, vbs[i - 1].name.len);
        wrap(w, SNMP_SEQUENCE, vend);
    }
    wrap(w, SNMP_SEQUENCE, end);
}

int finish(Writer& w, uint8_t* out, uint8_t* end) {
    if (!w.ok) return -1;
    int n = (int)(end - w.p);
    memmove(out, w.p, (size_t)n);
    return n;
}

}  // namespace

extern "C" {

int snmpMsgDecode(const uint8_t* msg, uint32_t len, SnmpPkt* pkt) {
    if (!msg || !pkt) return -1;
    Reader r{msg, msg + len}, m;
    if (!expect(r, SNMP_SEQUENCE, &m) || r.p != r.end) return -1;
    int32_t version;
    if (!readInt(m, &version)) return -1;
    pkt->version = version;
    if (version != 0) return -2;
    Reader c;
    if (!expect(m, SNMP_OCTET_STRING, &c) || c.end - c.p > SNMP_MAX_COMMUNITY) return -1;
    pkt->communityLen = (uint32_t)(c.end - c.p);
    memcpy(pkt->community, c.p, pkt->communityLen);
    pkt->community[pkt->communityLen] = 0;
    uint8_t tag;
    uint32_t plen;
    if (!header(m, &tag, &plen)) return -1;
    Reader pdu{m.p, m.p + plen};
    m.p += plen;
    if (m.p != m.end) return -1;
    if (tag < SNMP_PDU_GET || tag > SNMP_PDU_SET) return -1;
    pkt->pduType = tag;
    if (!readInt(pdu, &pkt->requestId) || !readInt(pdu, &pkt->errorStatus) ||
        !readInt(pdu, &pkt->errorIndex))
        return -1;
    Reader list;
    if (!expect(pdu, SNMP_SEQUENCE, &list) || pdu.p != pdu.end) return -1;
    pkt->nVbs = 0;
    while (list.p < list.end) {
        if (pkt->nVbs >= SNMP_MAX_VBS) return -1;
        SnmpVb* vb = &pkt->vbs[pkt->nVbs];
        vb->answered = 0;
        vb->error = 0;
        vb->intVal = 0;
        vb->uintVal = 0;
        vb->oidVal.len = 0;
        if (!readVb(list, vb)) return -1;
        pkt->nVbs++;
    }
    return 0;
}

int snmpMsgEncodeResponse(const SnmpPkt* pkt, uint8_t* out, uint32_t cap) {
    Writer w{out, out + cap, true};
    uint8_t* end = w.p;
    uint8_t* pduEnd = w.p;
    putVbs(w, pkt->vbs, pkt->nVbs);
    putInt(w, SNMP_INTEGER, pkt->errorIndex);
    putInt(w, SNMP_INTEGER, pkt->errorStatus);
    putInt(w, SNMP_INTEGER, pkt->requestId);
    wrap(w, SNMP_PDU_RESPONSE, pduEnd);
    uint8_t* cend = w.p;
    put(w, pkt->community, pkt->communityLen);
    wrap(w, SNMP_OCTET_STRING, cend);
    putInt(w, SNMP_INTEGER, pkt->version);
    wrap(w, SNMP_SEQUENCE, end);
    return finish(w, out, end);
}

int snmpTrapEncode(uint8_t* out, uint32_t cap, const uint8_t* community, uint32_t communityLen,
                   const uint32_t* enterprise, uint32_t enterpriseLen, uint32_t agentAddr, int generic,
                   int specific, uint32_t timeStamp, const SnmpVb* vbs, int nVbs) {
    Writer w{out, out + cap, true};
    uint8_t* end = w.p;
    uint8_t* pduEnd = w.p;
    putVbs(w, vbs, nVbs);
    putInt(w, SNMP_TIMETICKS, timeStamp);
    putInt(w, SNMP_INTEGER, specific);
    putInt(w, SNMP_INTEGER, generic);
    uint8_t* aend = w.p;
    uint8_t a[4] = {(uint8_t)(agentAddr >> 24), (uint8_t)(agentAddr >> 16), (uint8_t)(agentAddr >> 8),
                    (uint8_t)agentAddr};
    put(w, a, 4);
    wrap(w, SNMP_IP_ADDRESS, aend);
    putOid(w, SNMP_OBJECT_ID, enterprise, enterpriseLen);
    wrap(w, SNMP_PDU_TRAP, pduEnd);
    uint8_t* cend = w.p;
    put(w, community, communityLen);
    wrap(w, SNMP_OCTET_STRING, cend);
    putInt(w, SNMP_INTEGER, 0);
    wrap(w, SNMP_SEQUENCE, end);
    return finish(w, out, end);
}

int snmpErrorToV1(int error) {
    switch (error) {
        case NO_ERROR:
        case TOO_BIG:
        case NO_SUCH_NAME:
        case BAD_VALUE:
        case READ_ONLY:
        case GEN_ERR: return error;
        case WRONG_VALUE:
        case WRONG_ENCODING:
        case WRONG_TYPE:
        case WRONG_LENGTH:
        case INCONSISTENT_VALUE: return BAD_VALUE;
        case NO_ACCESS:
        case NOT_WRITABLE:
        case NO_CREATION:
        case INCONSISTENT_NAME:
        case AUTHORIZATION_ERROR: return NO_SUCH_NAME;
        default: return GEN_ERR;  // resourceUnavailable, commitFailed, undoFailed and others
    }
}

}  // extern "C"
