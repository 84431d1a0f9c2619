function ok = is_whole_number(v, low, high)
%IS_WHOLE_NUMBER True for a real numeric scalar that is a whole number in
%   LOW..HIGH. NaN fails both bounds and Inf one of them, so neither passes.
  ok = isnumeric(v) && isreal(v) && isscalar(v) && v >= low && v <= high ...
       && v == fix(v);
end
