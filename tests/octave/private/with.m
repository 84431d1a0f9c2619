function b = with(a, k, value)
%WITH The argument list A with argument K replaced by VALUE.
  b = a;
  b{k} = value;
end
