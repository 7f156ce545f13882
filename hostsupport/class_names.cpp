/*
 * Maps a host class code to its name through a single switch. Each name is a string literal, so
 * the pointer stays valid for the whole run and the caller must not free it.
 */
#include "hostsupport/class_names.hpp"

namespace qvhostsupport {

const char* className(kyClassID classId) noexcept {
    switch (classId) {
        case kyCELL_CLASS:
            return "cell";
        case kySTRUCT_CLASS:
            return "struct";
        case kyLOGICAL_CLASS:
            return "logical";
        case kyCHAR_CLASS:
            return "char";
        case kyVOID_CLASS:
            return "void";
        case kyDOUBLE_CLASS:
            return "double";
        case kySINGLE_CLASS:
            return "single";
        case kyINT8_CLASS:
            return "int8";
        case kyUINT8_CLASS:
            return "uint8";
        case kyINT16_CLASS:
            return "int16";
        case kyUINT16_CLASS:
            return "uint16";
        case kyINT32_CLASS:
            return "int32";
        case kyUINT32_CLASS:
            return "uint32";
        case kyINT64_CLASS:
            return "int64";
        case kyUINT64_CLASS:
            return "uint64";
        case kyFUNCTION_CLASS:
            return "function_handle";
        case kyOBJECT_CLASS:
            return "object";
        // Taken by kyUNKNOWN_CLASS (0) and by a number without an enumerator, such as 17, so
        // callers can put the result into a message without a null check.
        default:
            return "unknown";
    }
}

}  // namespace qvhostsupport
