function t = integer_text(v)
%INTEGER_TEXT The decimal digits of an integer-class scalar, exactly (a
%   double would round 64-bit values beyond 2^53). uint64 is written digit
%   by digit in its own class, since printf converts it through a double.
  if ~isa(v, 'uint64')
    t = sprintf('%d', v);
    return;
  end
  ten = uint64(10);
  t = '';
  while true
    d = mod(v, ten);
    t = [char('0' + double(d)), t]; %#ok<AGROW> at most 20 digits
    v = (v - d) / ten;              % exact: v - d is a multiple of ten
    if v == 0
      break;
    end
  end
end
