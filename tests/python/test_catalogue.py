import inspect
from decimal import Decimal

import pytest

from quorix import Codes, Coins, Market

CODE_METHODS = ["id", "market", "is_spot", "is_swap", "base", "quote", "decimals", "code",
                "max_lever"]


def test_coin_catalogue_shape():
    coins = Coins.members()
    assert len(coins) == 376
    assert coins[0] == Coins.USDC and int(Coins.USDC) == 0
    assert coins[-1] == Coins.WUSDN
    assert [c.id() for c in coins] == [str(c) for c in coins]
    assert sum(c.decimals() == 2 for c in coins) == 274


@pytest.mark.parametrize(
    "coin, decimals",
    [(Coins.USDC, 8), (Coins.UBTC, 5), (Coins.UETH, 4), (Coins.USOL, 3), (Coins.FUN, 1),
     (Coins.PURR, 0), (Coins.HFUN, 2), (Coins.DURIAN, 0), (Coins.XION, 1)],
    ids=repr,
)
def test_coin_decimals(coin, decimals):
    assert coin.decimals() == decimals
    assert type(coin.decimals()) is int


def test_one_letter_coins_exist():
    for name in "BGHKLX":
        coin = getattr(Coins, name)
        assert str(coin) == coin.id() == name and repr(coin) == f"Coins.{name}"


def test_trading_pair_catalogue_shape():
    codes = Codes.members()
    assert len(codes) == 395
    assert codes[0] == Codes.PURR and codes[214] == Codes.BTC_SWAP and codes[-1] == Codes.MON_SWAP
    assert [c.is_spot() for c in codes] == [True] * 214 + [False] * 181
    assert [c.market() for c in codes] == [Market.Spot] * 214 + [Market.Swap] * 181


# The telling rows: value, member, id(), code(), base(), decimals(), max_lever().
@pytest.mark.parametrize(
    "member, value, id_, code, base, decimals, lever",
    [
        ("PURR", 0, "PURR/USDC", "PURR/USDC", Coins.PURR, 0, 1),  # the one spot pair without "@"
        ("HFUN", 1, "@1", "HFUN/USDC", Coins.HFUN, 2, 1),
        ("FRIED", 70, "@70", "FRIED/USDC", Coins.FRIED, 2, 1),
        ("NOCEX", 71, "@72", "NOCEX/USDC", Coins.NOCEX, 2, 1),  # 71 is skipped
        ("UPHL", 213, "@231", "UPHL/USDC", Coins.UPHL, 2, 1),  # last spot pair
        ("BTC_SWAP", 214, "BTC", "BTC/USDC:USDC", None, 5, 40),
        ("KPEPE_SWAP", 228, "kPEPE", "KPEPE/USDC:USDC", None, 0, 10),  # id keeps its case
        ("PURR_SWAP", 332, "PURR", "PURR/USDC:USDC", None, 0, 3),  # no base although PURR is a coin
        ("_0G_SWAP", 389, "0G", "0G/USDC:USDC", None, 0, 3),  # leading digit
        ("MON_SWAP", 394, "MON", "MON/USDC:USDC", None, 0, 3),
    ],
)
def test_telling_rows(member, value, id_, code, base, decimals, lever):
    c = getattr(Codes, member)
    assert (int(c), str(c), repr(c)) == (value, member, f"Codes.{member}")
    assert (c.id(), c.code(), c.base(), c.decimals()) == (id_, code, base, decimals)
    assert c.quote() == Coins.USDC
    assert c.is_swap() is (value >= 214)
    max_lever = c.max_lever()
    assert type(max_lever) is Decimal and max_lever == lever and str(max_lever) == str(lever)


def test_spot_ids_skip_exactly_eighteen_numbers():
    numbers = [int(c.id()[1:]) for c in Codes.members()[1:214]]
    assert numbers == sorted(numbers) and numbers[-1] == 231
    skipped = sorted(set(range(1, 232)) - set(numbers))
    assert skipped == [71, 98, 144, 149, 154, 167, 168, 169, 181, 186, 197, 207, 209, 212, 220,
                       221, 222, 229]


def test_spot_pairs_are_their_base_coins():
    for c in Codes.members()[:214]:
        base = c.base()
        assert type(base) is Coins and str(base) == str(c)
        assert c.decimals() == base.decimals()
        assert c.max_lever() == 1
    bases = [c.base() for c in Codes.members()[:214]]
    assert Coins.USDC not in bases
    assert Codes.PURR.base() == Coins.PURR and Codes.PURR != Coins.PURR
    assert int(Coins.PURR) == 1 and int(Codes.PURR) == 0


def test_swap_naming_rule():
    for c in Codes.members()[214:]:
        ticker = c.id()
        assert c.base() is None
        assert c.code() == ticker.upper() + "/USDC:USDC"
        expected = ticker.upper() + "_SWAP"
        assert str(c) == ("_" + expected if ticker[0].isdigit() else expected)
        assert c.max_lever() in {3, 5, 10, 20, 25, 40}
        assert 0 <= c.decimals() <= 5
    lower = [c.id() for c in Codes.members()[214:] if c.id() != c.id().upper()]
    assert lower == ["kPEPE", "kSHIB", "kBONK", "kLUNC", "kFLOKI", "kNEIRO"]
    assert [c.id() for c in Codes.members()[214:] if c.id()[0].isdigit()] == ["0G", "2Z"]


def test_method_order_and_signatures():
    methods = [name for name in vars(Codes) if name in CODE_METHODS]
    assert methods == CODE_METHODS
    assert [name for name in vars(Coins) if name in ("id", "decimals")] == ["id", "decimals"]
    for name in CODE_METHODS:
        assert str(inspect.signature(getattr(Codes.BTC_SWAP, name))) == "()"
        assert getattr(Codes, name).__text_signature__ == "($self)"


def test_methods_take_no_arguments():
    with pytest.raises(TypeError):
        Codes.BTC_SWAP.decimals(1)
