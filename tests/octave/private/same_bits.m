function ok = same_bits(x, y)
%SAME_BITS Same class, size and elements; doubles compared bit for bit (so
%   NaN payloads and -0.0 count), sparse doubles by their full values.
  ok = strcmp(class(x), class(y)) && isequal(size(x), size(y));
  if ok && isa(x, 'double')
    ok = isequal(typecast(full(x(:)), 'uint64'), typecast(full(y(:)), 'uint64'));
  elseif ok
    ok = isequal(x, y);
  end
end
