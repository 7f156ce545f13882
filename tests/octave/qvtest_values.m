## Values of every Octave class the labs exchange: a two-column cell of
## descriptions and values, the same on every lab. (No blank before an
## argument list here: inside a cell literal it would split the element.)
function values = qvtest_values ()
  values = {
    "double scalar", 3.25
    "double range", 1:4
    "double matrix", magic(4)
    "double 3-d array", reshape(1:24, 2, 3, 4)
    "double 0x3", zeros(0, 3)
    "double 0x0", []
    "double 2x0x3", zeros(2, 0, 3)
    "special doubles", [NaN, Inf, -Inf, -0, realmax, realmin, eps]
    "diagonal matrix", eye(3)
    "large double", reshape(1:300000, 600, 500)
    "single scalar", single(2.5)
    "single matrix", single([1 2; 3 4])
    "int8", int8([-128 0 127])
    "uint8", uint8(0:255)
    "uint8 scalar", uint8(200)
    "int16", int16([-32768 1 32767])
    "uint16", uint16([0 65535])
    "int32 scalar", int32(-7)
    "int32", [intmin("int32"), intmax("int32")]
    "uint32", [uint32(0), intmax("uint32")]
    "int64", [intmin("int64"), int64(0), intmax("int64")]
    "uint64", [uint64(0), intmax("uint64")]
    "large int16", int16(mod(1:100000, 30000))
    "logical scalar", true
    "logical matrix", logical([1 0; 0 1])
    "logical 3-d array", rand(2, 2, 2) > 2
    "char row", 'hello'
    "char matrix", ['ab'; 'cd']
    "empty char", ''
    "double-quoted string", "dq"
    "complex", [1+2i, 3-4i]
    "complex with zero imaginary part", complex(1, 0)
    "single complex", single(1i)
    "sparse", sparse([1 0 0; 0 0 2])
    "sparse complex", sparse([1i 0])
    "sparse logical", sparse([true false true])
    "cell", {1, 'two', {3, int8(4)}}
    "empty cell", {}
    "cell 2x2", cell(2, 2)
    "struct", struct("a", 1, "b", "text")
    "struct array", struct("k", {1, "x", []})
    "nested struct and cell", struct("c", {{1, struct("d", 2)}})
    "function handle", @sin
    "anonymous function", @(x) x + 1
  };
endfunction
