#!/usr/bin/env python3
"""Generate gateway/binding/mpi_functions.def from MPICH's MPI headers.

The gateway re-exports two lists of MPI functions: its fixed core of 223
(tools/mpi_function_names.txt) and the extension, the rest of the MPI-3.1 C
API that MPICH's mpi.h declares (tools/mpi_extension_names.txt). The script
finds each prototype in the headers and writes one X-macro line per function,
the core first, then the extension, each list in its file's order:

    QV_MPI_FUNCTION(return_type, name, (parameters), (argument names))
    QV_MPI_EXTENSION(return_type, name, (parameters), (argument names))

Both macros take the same four arguments. A consumer that defines only
QV_MPI_FUNCTION gets every exported function through it; one that tells the
two lists apart defines QV_MPI_EXTENSION as well. Every exported name is thus
the second field of a line that starts with QV_MPI_FUNCTION( or
QV_MPI_EXTENSION(, which is how export lists for other linkers are derived.

Names that mpi.h defines as macros (MPI_Comm_c2f, MPI_DUP_FN, ...) are no
functions of the library and are refused. The output is committed; the build
compiles it against the same mpi.h, so a prototype that does not match the
installed MPI fails to compile. A variadic function (MPI_Pcontrol) forwards
its named arguments only.

With --created-handles first, it writes the companion table instead: one
line for each function that hands back a new handle through a pointer
parameter (MPI_Info_create's info, MPI_Isend's request, ...), with the
statements that set each such handle to the null handle of its kind:

    QV_MPI_CREATES(return_type, name, (parameters), statements)

An unbound function of that list writes them before it returns its error,
so a caller never goes on with an uninitialised handle. Parameters a
function reads as well as writes (the handle MPI_Comm_free frees, the
request MPI_Wait completes, the message MPI_Imrecv receives) are left as
they are.

usage: H=/usr/include/x86_64-linux-gnu/mpich
       gen_mpi_functions.py tools/mpi_function_names.txt tools/mpi_extension_names.txt \
           $H/mpi.h $H/mpi_proto.h $H/mpio.h > gateway/binding/mpi_functions.def
       gen_mpi_functions.py --created-handles tools/mpi_function_names.txt tools/mpi_extension_names.txt \
           $H/mpi.h $H/mpi_proto.h $H/mpio.h > gateway/binding/mpi_created_handles.def
"""
import re
import sys

RESULT_TYPES = r'(int|double|MPI_Aint|MPI_Fint|MPI_File)'


def strip_attributes(text):
    text = re.sub(r'MPICH_ATTR_[A-Z_]+\([^)]*\)', '', text)
    text = re.sub(r'(MPICH|ROMIO)_API_PUBLIC', '', text)
    return ' '.join(text.split())


def argument_name(param):
    param = param.strip()
    if param in ('void', '...'):
        return None
    param = re.sub(r'\[[^\]]*\]', '', param)  # array suffixes
    match = re.search(r'([A-Za-z_][A-Za-z0-9_]*)\s*$', param)
    if not match:
        raise ValueError('unnamed parameter: ' + param)
    return match.group(1)


def split_params(params):
    depth, current, out = 0, '', []
    for ch in params:
        if ch == '(':
            depth += 1
        elif ch == ')':
            depth -= 1
        if ch == ',' and depth == 0:
            out.append(current)
            current = ''
        else:
            current += ch
    if current.strip():
        out.append(current)
    return out


# The null handle of each kind of handle.
NULL_HANDLES = {
    'MPI_Comm': 'MPI_COMM_NULL',
    'MPI_Group': 'MPI_GROUP_NULL',
    'MPI_Datatype': 'MPI_DATATYPE_NULL',
    'MPI_Request': 'MPI_REQUEST_NULL',
    'MPI_Info': 'MPI_INFO_NULL',
    'MPI_Errhandler': 'MPI_ERRHANDLER_NULL',
    'MPI_Op': 'MPI_OP_NULL',
    'MPI_Win': 'MPI_WIN_NULL',
    'MPI_File': 'MPI_FILE_NULL',
    'MPI_Message': 'MPI_MESSAGE_NULL',
    'MPI_T_enum': 'MPI_T_ENUM_NULL',
    'MPI_T_cvar_handle': 'MPI_T_CVAR_HANDLE_NULL',
    'MPI_T_pvar_handle': 'MPI_T_PVAR_HANDLE_NULL',
    'MPI_T_pvar_session': 'MPI_T_PVAR_SESSION_NULL',
}

# Functions whose handle parameter is an input as well: the handle is freed,
# closed, completed, started or committed, and MPI leaves it alone on error.
READS_ITS_HANDLE = re.compile(r'_free$|_disconnect$|^MPI_(Cancel|Start|Test|Wait|Type_commit|File_close|Mrecv)$')
# Single parameters of the same kind in functions that also create a handle.
READ_PARAMETERS = {('MPI_Imrecv', 'message')}


def created_handles(name, params):
    """(parameter name, null handle) of each handle the function creates."""
    if READS_ITS_HANDLE.search(name):
        return []
    out = []
    for param in split_params(params):
        match = re.match(r'\s*(MPI_\w+)\s*\*\s*(\w+)\s*$', param)
        if match and match.group(1) in NULL_HANDLES and (name, match.group(2)) not in READ_PARAMETERS:
            out.append((match.group(2), NULL_HANDLES[match.group(1)]))
    return out


def read_names(path):
    return [line.strip() for line in open(path) if line.strip()]


def prototype(name, header):
    """(return type, parameters) of the function's prototype."""
    if re.search(r'#\s*define\s+' + name + r'\b', header):
        sys.exit(name + ' is a macro in the headers, not a function')
    match = re.search(r'(^|\n)\s*' + RESULT_TYPES + r'\s+' + name + r'\s*\((.*?)\)\s*((MPICH|ROMIO)_[^;]*)?;',
                      header, flags=re.S)
    if not match:
        sys.exit('prototype not found: ' + name)
    return match.group(2), strip_attributes(match.group(3))


def table_line(macro, name, header):
    ret, params = prototype(name, header)
    args = [a for a in (argument_name(p) for p in split_params(params)) if a]
    return '%s(%s, %s, (%s), (%s))' % (macro, ret, name, params, ', '.join(args))


def print_created_handles(names, header):
    print('// Generated by tools/gen_mpi_functions.py --created-handles from MPICH\'s')
    print('// mpi.h, mpi_proto.h and mpio.h: the functions of mpi_functions.def that hand')
    print('// back a new handle, with the statements that make each such handle null.')
    print('// QV_MPI_CREATES(return type, name, (parameters), statements)')
    for name in names:
        ret, params = prototype(name, header)
        handles = created_handles(name, params)
        if handles:
            writes = ' '.join('if (%s) *%s = %s;' % (param, param, null) for param, null in handles)
            print('QV_MPI_CREATES(%s, %s, (%s), %s)' % (ret, name, params, writes))


def main():
    arguments = sys.argv[1:]
    created = arguments[:1] == ['--created-handles']
    if created:
        arguments = arguments[1:]
    if len(arguments) < 3:
        sys.exit(__doc__)
    core = read_names(arguments[0])
    extension = read_names(arguments[1])
    header = '\n'.join(open(path).read() for path in arguments[2:])
    header = re.sub(r'/\*.*?\*/', '', header, flags=re.S)
    overlap = set(core) & set(extension)
    if overlap:
        sys.exit('in both lists: ' + ', '.join(sorted(overlap)))
    if created:
        print_created_handles(core + extension, header)
        return
    print('// Generated by tools/gen_mpi_functions.py from MPICH\'s mpi.h, mpi_proto.h and mpio.h.')
    print('// The MPI functions the gateway binds and re-exports, in binding order:')
    print('// the %d of the core, then the %d of the extension.' % (len(core), len(extension)))
    print('// QV_MPI_FUNCTION(return type, name, (parameters), (arguments))')
    print('// QV_MPI_EXTENSION(return type, name, (parameters), (arguments)),')
    print('// which is QV_MPI_FUNCTION unless the includer defines it.')
    print('#ifndef QV_MPI_EXTENSION')
    print('#define QV_MPI_EXTENSION QV_MPI_FUNCTION')
    print('#define QV_MPI_EXTENSION_IS_FUNCTION')
    print('#endif')
    for name in core:
        print(table_line('QV_MPI_FUNCTION', name, header))
    for name in extension:
        print(table_line('QV_MPI_EXTENSION', name, header))
    print('#ifdef QV_MPI_EXTENSION_IS_FUNCTION')
    print('#undef QV_MPI_EXTENSION')
    print('#undef QV_MPI_EXTENSION_IS_FUNCTION')
    print('#endif')


if __name__ == '__main__':
    main()
