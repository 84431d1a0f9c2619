function ok = is_whole_number(v, low, high)
%IS_WHOLE_NUMBER True for a real, finite numeric scalar that is a whole
%   number in LOW..HIGH (HIGH may be Inf: no upper bound). NaN fails the
%   bounds and Inf the finiteness, so neither passes.
  ok = isnumeric(v) && isreal(v) && isscalar(v) && isfinite(v) && ...
       v >= low && v <= high && v == fix(v);
end
